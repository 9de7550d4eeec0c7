import clsx from "clsx";
import { AlertTriangle, Check, Download, FolderOpen, HardDrive, ShieldCheck, Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button, ProgressBar } from "../../components/widgets";
import { pickGameFolder } from "../../lib/native";
import { Card } from "./Card";
import { noteTypedFolder } from "../../state/typedFolder";
import { isCloudStoragePath } from "./settingsRules";
import { isChecking, type Verification } from "./useVerification";

export type FolderStatus = "unknown" | "valid" | "invalid" | "cloud";

export interface InstallationCardProps {
  /** The stored game folder. */
  folder: string;
  /** The result of the last check of the stored folder. */
  folderStatus: Exclude<FolderStatus, "cloud">;
  placeholder: string;
  /** Folder edits, verification and mod removal rest (a check or a download runs). */
  locked: boolean;
  canVerify: boolean;
  removingMods: boolean;
  verification: Verification;
  onCommitFolder: (folder: string) => void;
  /** The last folder offered was refused as cloud storage. */
  cloudRefused: boolean;
  setCloudRefused: (refused: boolean) => void;
  onVerify: () => void;
  onRemoveMods: () => void;
}

/** How long the typing rests before the typed folder is stored and checked (ms). */
export const FOLDER_SETTLE_MS = 400;

/**
 * The game folder is stored as it is typed, once the typing rests for
 * FOLDER_SETTLE_MS: a folder whose name begins the one being typed may hold
 * a game, and storing every letter would verify and repair that folder and
 * lock the field in the middle of the typing. Enter, leaving the field, the
 * folder dialog and leaving the page store it at once.
 */
export function InstallationCard(p: InstallationCardProps) {
  const [draft, setDraftState] = useState(p.folder);
  const { cloudRefused, setCloudRefused } = p;
  const latest = useRef({ draft: p.folder, folder: p.folder, commit: p.onCommitFolder });
  latest.current.folder = p.folder;
  latest.current.commit = p.onCommitFolder;
  const settleTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const setDraft = (text: string) => {
    latest.current.draft = text;
    setDraftState(text);
  };
  const cancelSettle = () => {
    if (settleTimer.current !== null) clearTimeout(settleTimer.current);
    settleTimer.current = null;
  };
  const commit = () => {
    cancelSettle();
    const { draft: d, folder, commit: store } = latest.current;
    if (d !== folder) store(d);
  };

  // A folder stored elsewhere (dialog, "Reset") replaces the draft.
  useEffect(() => {
    if (p.folder === latest.current.draft) return;
    cancelSettle();
    setDraft(p.folder);
  }, [p.folder]);
  // Leaving the page keeps what was typed.
  useEffect(() => commit, []);

  const status: FolderStatus = cloudRefused ? "cloud" : draft !== p.folder ? "unknown" : p.folderStatus;
  const onType = (text: string) => {
    if (isCloudStoragePath(text)) {
      setCloudRefused(true);
      return;
    }
    setCloudRefused(false);
    noteTypedFolder(text);
    setDraft(text);
    cancelSettle();
    settleTimer.current = setTimeout(commit, FOLDER_SETTLE_MS);
  };
  const pick = async () => {
    commit();
    let chosen: string | null;
    try {
      chosen = await pickGameFolder(latest.current.draft);
    } catch {
      return;
    }
    if (chosen === null) return;
    if (isCloudStoragePath(chosen)) {
      setCloudRefused(true);
      return;
    }
    setCloudRefused(false);
    setDraft(chosen);
    commit();
  };

  const v = p.verification;
  const checking = isChecking(v);
  return (
    <Card
      className="settings-card-wide settings-installation"
      testId="card-installation"
      icon={<HardDrive size={15} />}
      title="Installation"
      subtitle="Game directory and file integrity"
      actions={
        <>
          <Button
            variant="ghost"
            size="sm"
            className="settings-small-button settings-danger-text"
            isLoading={p.removingMods}
            disabled={p.folder === "" || p.locked}
            onClick={p.onRemoveMods}
          >
            {!p.removingMods && <Trash2 size={11} />}
            Remove Mods
          </Button>
          <Button size="sm" className="settings-small-button" isLoading={checking} disabled={!p.canVerify} onClick={p.onVerify}>
            {!checking && <ShieldCheck size={11} />}
            {v.status === "verifying" ? "Scanning..." : v.status === "repairing" ? "Repairing..." : "Verify Files"}
          </Button>
        </>
      }
    >
      <div className="settings-field-label">
        <label htmlFor="game-directory">Game Directory</label>
        {status === "valid" && (
          <span className="settings-note text-success" data-testid="folder-note">
            <Check size={10} /> nfsw.exe found
          </span>
        )}
        {status === "invalid" && p.folder !== "" && (
          <span className="settings-note text-accent" data-testid="folder-note">
            <AlertTriangle size={10} /> nfsw.exe not found — game will be downloaded
          </span>
        )}
        {status === "cloud" && (
          <span className="settings-note text-danger" data-testid="folder-note">
            <AlertTriangle size={10} /> Cloud storage not supported
          </span>
        )}
      </div>
      <div className="settings-folder-row">
        <input
          id="game-directory"
          className="settings-folder-input"
          type="text"
          spellCheck={false}
          autoComplete="off"
          placeholder={p.placeholder}
          value={draft}
          disabled={p.locked}
          onChange={(e) => onType(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === "Enter") commit();
            else if (e.key === "Escape") {
              cancelSettle();
              setDraft(p.folder);
              setCloudRefused(false);
            }
          }}
        />
        <Button variant="secondary" size="sm" className="settings-folder-button" aria-label="Choose game folder" disabled={p.locked} onClick={() => void pick()}>
          <FolderOpen size={14} />
        </Button>
      </div>
      {v.shown && (
        <div className={clsx("settings-verify-panel", v.fading ? "animate-fade-out" : "animate-fade-in")} data-testid="verify-panel" data-status={v.status}>
          {checking ? (
            <>
              <div className="settings-verify-message text-primary">
                {v.status === "repairing" ? <Download size={12} className="animate-pulse" /> : <ShieldCheck size={12} />}
                <span data-testid="verify-message">{v.message}</span>
              </div>
              <ProgressBar value={v.percent} size="sm" className="settings-verify-bar" />
              {v.file !== "" && <div className="settings-verify-file mono">{v.file}</div>}
            </>
          ) : (
            <div className={clsx("settings-verify-result", v.status === "done" ? "text-success" : "text-danger")}>
              {v.status === "done" ? <Check size={12} /> : <AlertTriangle size={12} />}
              <span className="settings-long-text" data-testid="verify-message">
                {v.message}
              </span>
            </div>
          )}
        </div>
      )}
    </Card>
  );
}
