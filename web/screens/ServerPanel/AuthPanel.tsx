// The sign-in card's content: e-mail and password, password recovery, and
// one main button that follows the state (PLAY, "Select Directory",
// "Download Game" or SIGN IN), with Register / Sign out beside it.
import clsx from "clsx";
import { Download, LogOut, Play, UserPlus } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Button, Input, Tooltip } from "../../components/widgets";
import { isCloudStoragePath, isValidEmail, loginToServer, maskEmail, recoverPassword } from "../../lib/auth";
import { openInBrowser } from "../../lib/bridge";
import { fetchServerDetails, pickGameFolder } from "../../lib/native";
import { onSignInCardError } from "../../state/signInCard";
import { useAppStore } from "../../stores/appStore";
import { useCredentialStore } from "../../stores/credentialStore";
import { useServerStore } from "../../stores/serverStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { isSameServer } from "../ServerSidebar/ServerSidebar";
import { FloatingMessage, message, NO_MESSAGE, type Message } from "./FloatingMessage";
import { startPlay, usePlayPreparing } from "./gameSide";

export const CLOUD_FOLDER_REFUSED =
  "Cloud storage folders (OneDrive, Google Drive…) are not supported. Please choose a local directory.";

export interface AuthPanelProps {
  needsGameFiles: boolean;
  isDownloading: boolean;
  onDownloadGame: () => void;
  canDownload: boolean;
  displayedServerId: string | null;
}

const nonBlank = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

export function AuthPanel({ needsGameFiles, isDownloading, onDownloadGame, canDownload, displayedServerId }: AuthPanelProps) {
  const isLoggedIn = useAppStore((s) => s.isLoggedIn);
  const gameStatus = useAppStore((s) => s.gameStatus);
  const isAutoVerifying = useAppStore((s) => s.isAutoVerifying);
  const preparing = usePlayPreparing();
  const folder = useSettingsStore((s) => s.settings.installationDirectory);
  const streaming = useSettingsStore((s) => s.settings.streamingSupport === true);
  const hasServer = useServerStore((s) => s.selectedServer !== null);

  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<Message>(NO_MESSAGE);
  const [notice, setNotice] = useState<Message>(NO_MESSAGE);
  const [signingIn, setSigningIn] = useState(false);
  const [recovering, setRecovering] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const showError = useCallback((text: string) => setError(message(text)), []);
  const clearError = () => setError((m) => (m.text === "" ? m : message("")));
  const showNotice = (text: string) => setNotice(message(text));
  const clearNotice = () => setNotice((m) => (m.text === "" ? m : message("")));

  useEffect(() => onSignInCardError(showError), [showError]);

  // The saved sign-in of the server on screen; an answer for a server no longer shown is dropped.
  useEffect(() => {
    if (displayedServerId === null) return;
    let current = true;
    useCredentialStore
      .getState()
      .getCredentials(displayedServerId)
      .then(
        (saved) => {
          if (!current) return;
          setEmail(saved?.email ?? "");
          setPassword(saved?.password ?? "");
        },
        () => {},
      );
    return () => {
      current = false;
    };
  }, [displayedServerId]);

  const hasFolder = typeof folder === "string" && folder !== "";
  const showsSignIn = !isLoggedIn && hasFolder && !needsGameFiles;

  async function signIn() {
    clearError();
    const server = useServerStore.getState().selectedServer;
    if (!server) return showError("Please select a server first.");
    if (!isValidEmail(email)) return showError("Invalid email address.");
    if (password === "") return showError("Password is required.");
    setSigningIn(true);
    try {
      const details = await fetchServerDetails(server).catch(() => null);
      const result = await loginToServer(server.ip, email, password, details?.modernAuthSupport, details?.authHash);
      // A token belongs to the server that issued it: when the user has moved on, the answer is dropped.
      const now = useServerStore.getState().selectedServer;
      if (!alive.current || now === null || !isSameServer(now, server)) return;
      if (result.success && result.token) {
        useAppStore.getState().setAuth(email, result.token, result.userId ? result.userId : "0");
        void useCredentialStore.getState().saveCredentials(server.id, email, password);
        return;
      }
      if (result.banned) showError(`Account banned: ${result.banned.reason} (expires: ${result.banned.expires})`);
      else showError(result.error ? result.error : "Authentication failed.");
      setPassword("");
    } finally {
      if (alive.current) setSigningIn(false);
    }
  }

  async function recover() {
    const details = useServerStore.getState().selectedServerDetails;
    if (details && nonBlank(details.webRecoveryUrl)) {
      openInBrowser(details.webRecoveryUrl.trim()).catch(() => {});
      return;
    }
    const server = useServerStore.getState().selectedServer;
    if (!server) return showError("Please select a server first.");
    if (email === "" || !isValidEmail(email)) return showError("Enter a valid email to recover your password.");
    setRecovering(true);
    clearError();
    clearNotice();
    const result = await recoverPassword(server.ip, email);
    if (!alive.current) return;
    if (result.success) showNotice(result.message);
    else showError(result.message);
    setRecovering(false);
  }

  async function selectDirectory() {
    let picked: string | null;
    try {
      const { installationDirectory } = useSettingsStore.getState().settings;
      picked = await pickGameFolder(typeof installationDirectory === "string" ? installationDirectory : "");
    } catch {
      return;
    }
    if (!picked) return;
    if (isCloudStoragePath(picked)) return showError(CLOUD_FOLDER_REFUSED);
    useSettingsStore.getState().setSettings({ installationDirectory: picked });
  }

  function register() {
    const details = useServerStore.getState().selectedServerDetails;
    if (details && nonBlank(details.webSignupUrl)) {
      openInBrowser(details.webSignupUrl.trim()).catch(() => {});
      return;
    }
    useAppStore.getState().setPage("register");
  }

  let main;
  if (isLoggedIn) {
    const label = gameStatus === "launching" ? "LAUNCHING..." : gameStatus === "running" ? "GAME RUNNING" : "PLAY";
    const enabled = gameStatus === "idle" && !isAutoVerifying && hasFolder && !needsGameFiles && !preparing;
    main = (
      <button type="button" className={clsx("auth-main auth-play", enabled && "animate-soft-pulse")} disabled={!enabled} onClick={() => startPlay()} data-testid="play-button">
        <Play size={16} fill="currentColor" aria-hidden="true" />
        <span key={gameStatus} className="animate-fade-in">
          {label}
        </span>
      </button>
    );
  } else if (!hasFolder) {
    main = (
      <button type="button" className="auth-main auth-select-dir animate-soft-pulse" onClick={() => void selectDirectory()}>
        Select Directory
      </button>
    );
  } else if (needsGameFiles) {
    const enabled = canDownload && !isDownloading && !isAutoVerifying;
    main = (
      <button type="button" className={clsx("auth-main auth-download", enabled && "animate-soft-pulse")} disabled={!enabled} onClick={onDownloadGame}>
        <Download size={16} aria-hidden="true" />
        {isDownloading ? "Downloading..." : "Download Game"}
      </button>
    );
  } else {
    main = (
      <Button type="submit" className="auth-main" isLoading={signingIn} disabled={!hasServer || isAutoVerifying}>
        SIGN IN
      </Button>
    );
  }

  return (
    <>
      <div className="floating-messages">
        <FloatingMessage message={error} tone="error" />
        <FloatingMessage message={notice} tone="notice" />
      </div>
      <form
        className="auth-form animate-fade-in-up"
        data-testid="auth-form"
        // The page's own checks decide, with their own texts; the engine's
        // check of the e-mail field would cancel the submit without a word.
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          if (showsSignIn && !isAutoVerifying && !signingIn) void signIn();
        }}
      >
        <Input
          label="Email"
          type="email"
          placeholder="racer@example.com"
          autoComplete="email"
          disabled={isLoggedIn}
          readOnly={streaming && !isLoggedIn}
          value={streaming ? maskEmail(email) : email}
          onChange={(e) => {
            if (!streaming) setEmail(e.target.value);
          }}
        />
        <div className="auth-password">
          <Input
            label="Password"
            type="password"
            placeholder="••••••••"
            autoComplete="current-password"
            disabled={isLoggedIn}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
          <button type="button" className="auth-forgot" disabled={recovering || isLoggedIn} onClick={() => void recover()}>
            {recovering ? "Sending..." : "Forgot Password?"}
          </button>
        </div>
        <div className="auth-buttons">
          {main}
          <Tooltip label={isLoggedIn ? "Sign out" : "Register"}>
            <Button
              type="button"
              variant="ghost"
              className="auth-side"
              aria-label={isLoggedIn ? "Sign out" : "Register"}
              disabled={isLoggedIn && gameStatus !== "idle"}
              onClick={() => (isLoggedIn ? useAppStore.getState().logout() : register())}
            >
              <span className="auth-side-icons" aria-hidden="true">
                <LogOut size={16} className={clsx("auth-icon auth-icon-out", isLoggedIn && "is-shown")} />
                <UserPlus size={16} className={clsx("auth-icon auth-icon-in", !isLoggedIn && "is-shown")} />
              </span>
            </Button>
          </Tooltip>
        </div>
      </form>
    </>
  );
}
