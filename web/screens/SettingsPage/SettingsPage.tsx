// The settings page: game folder and its check, CDN and proxy, launcher
// options, the game's language, DXVK or the Wine version, the game settings
// editor and, on Windows, the security center. Options are stored at once;
// only the game's language waits for "Save".
import clsx from "clsx";
import {
  AlertTriangle,
  Cpu,
  ExternalLink,
  FlaskConical,
  Gamepad2,
  Globe,
  Image,
  Languages,
  Layers,
  MessageCircle,
  Palette,
  Power,
  Save,
  Settings2,
  Shield,
  SlidersHorizontal,
  Sparkles,
  Video,
} from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Button, Modal, Select, Toggle } from "../../components/widgets";
import { errorText, homeDir, openUrl } from "../../lib/bridge";
import { callCommand } from "../../lib/commands";
import { WINE_DOWNLOAD_URL } from "../../lib/config";
import { fetchCDNListRaw, getGameLanguage, removeServerMods, setGameLanguage, validateGameFolder } from "../../lib/native";
import type { CdnListEntry } from "../../lib/types";
import { isWindowsHost, loadSystemInfo } from "../../state/systemInfo";
import { useAppStore } from "../../stores/appStore";
import { useSettingsStore, type LauncherSettings } from "../../stores/settingsStore";
import { AdvancedGameSettingsModal } from "../GameSettingsEditor/AdvancedGameSettingsModal";
import { SecurityCenter } from "../SecurityCenter/SecurityCenter";
import { Card, SettingRow } from "./Card";
import { InstallationCard } from "./InstallationCard";
import { CDN_PLACEHOLDER, cdnOptions, dxvkBadge, folderPlaceholder, isDownloadRunning, LANGUAGES } from "./settingsRules";
import { isChecking, useVerification } from "./useVerification";
import "./settings.css";

export const SAVED_MS = 2000;

interface Facts {
  loaded: boolean;
  windows: boolean;
  home: string;
}

interface Dxvk {
  installed: boolean | null;
  version: string | null;
  busy: boolean;
  error: string | null;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");
const set = (partial: Partial<LauncherSettings>) => useSettingsStore.getState().setSettings(partial);

function useSystemFacts(): Facts {
  const [facts, setFacts] = useState<Facts>({ loaded: false, windows: false, home: "" });
  useEffect(() => {
    let alive = true;
    (async () => {
      let found: Omit<Facts, "loaded">;
      try {
        const info = await loadSystemInfo();
        const home = await homeDir();
        found = { windows: isWindowsHost(info), home: text(home) };
      } catch {
        found = { windows: false, home: "" };
      }
      if (alive) setFacts({ ...found, loaded: true });
    })();
    return () => {
      alive = false;
    };
  }, []);
  return facts;
}

export function SettingsPage() {
  const settings = useSettingsStore((s) => s.settings);
  const isAutoVerifying = useAppStore((s) => s.isAutoVerifying);
  const downloadRunning = useAppStore((s) => isDownloadRunning(s.downloadProgress.status));
  const facts = useSystemFacts();
  const { verification, start: startVerification } = useVerification();

  const folder = text(settings.installationDirectory);
  const cdn = text(settings.selectedCDN);
  const language = text(settings.language);

  const [cdnList, setCdnList] = useState<CdnListEntry[]>([]);
  const [folderStatus, setFolderStatus] = useState<"unknown" | "valid" | "invalid">("unknown");
  const [removingMods, setRemovingMods] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [proxyWarning, setProxyWarning] = useState(false);
  const [editorOpen, setEditorOpen] = useState(false);
  const [scrolled, setScrolled] = useState(false);
  const [dxvk, setDxvk] = useState<Dxvk>({ installed: null, version: null, busy: false, error: null });
  const [cloudRefused, setCloudRefused] = useState(false);
  const [wine, setWine] = useState({ found: false, version: "Unknown" });

  const lastChecked = useRef(folder);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const dxvkCheck = useRef(0);

  // Page start: the CDN list, the game's language and the Wine version.
  useEffect(() => {
    let alive = true;
    fetchCDNListRaw().then(
      (list) => alive && setCdnList(list),
      () => {},
    );
    getGameLanguage().then(
      (lang) => {
        if (alive && typeof lang === "string" && lang !== "" && lang !== useSettingsStore.getState().settings.language) set({ language: lang });
      },
      () => {},
    );
    callCommand("get_wine_version").then(
      (v) => alive && setWine({ found: true, version: text(v) }),
      () => alive && setWine({ found: false, version: "Unknown" }),
    );
    return () => {
      alive = false;
      if (savedTimer.current !== null) clearTimeout(savedTimer.current);
    };
  }, []);

  const checkDxvk = useCallback(async (dir: string) => {
    const id = ++dxvkCheck.current;
    try {
      const r = await callCommand("check_dxvk", { gamePath: dir });
      if (id === dxvkCheck.current) setDxvk((d) => ({ ...d, installed: r.installed === true, version: typeof r.version === "string" ? r.version : null }));
    } catch {
      if (id === dxvkCheck.current) setDxvk((d) => ({ ...d, installed: false }));
    }
  }, []);

  // The folder check and the DXVK check follow the stored folder.
  useEffect(() => {
    if (folder === "") {
      setFolderStatus("unknown");
      dxvkCheck.current++;
      setDxvk((d) => ({ ...d, installed: null, version: null }));
      return;
    }
    let current = true;
    validateGameFolder(folder).then(
      (exists) => {
        if (!current) return;
        setFolderStatus(exists ? "valid" : "invalid");
        const changed = folder !== lastChecked.current;
        lastChecked.current = folder;
        const cdnNow = text(useSettingsStore.getState().settings.selectedCDN);
        const app = useAppStore.getState();
        if (changed && exists && cdnNow !== "" && !isDownloadRunning(app.downloadProgress.status)) startVerification(cdnNow, folder);
      },
      () => {},
    );
    void checkDxvk(folder);
    return () => {
      current = false;
    };
  }, [folder, checkDxvk, startVerification]);

  const locked = isAutoVerifying || downloadRunning;
  const canVerify = folderStatus === "valid" && cdn !== "" && !locked;

  async function removeMods() {
    if (folder === "") return;
    setRemovingMods(true);
    try {
      await removeServerMods(folder);
    } catch {
      // The outcome is not shown.
    } finally {
      setRemovingMods(false);
    }
  }

  async function save() {
    if (savedTimer.current !== null) clearTimeout(savedTimer.current);
    setSaved(false);
    setSaveError(null);
    setSaving(true);
    try {
      await setGameLanguage(text(useSettingsStore.getState().settings.language));
      setSaved(true);
      savedTimer.current = setTimeout(() => {
        savedTimer.current = null;
        setSaved(false);
      }, SAVED_MS);
    } catch (e) {
      setSaveError(errorText(e));
    } finally {
      setSaving(false);
    }
  }

  async function dxvkAction(action: "install_dxvk" | "remove_dxvk") {
    if (folder === "") return;
    setDxvk((d) => ({ ...d, busy: true, error: null }));
    try {
      await callCommand(action, { gamePath: folder });
      await checkDxvk(folder);
    } catch (e) {
      setDxvk((d) => ({ ...d, error: errorText(e) }));
    } finally {
      setDxvk((d) => ({ ...d, busy: false }));
    }
  }

  if (!facts.loaded) {
    return (
      <section className="page settings-page settings-loading" data-testid="page-settings">
        <div className="settings-spinner" />
        <p>Loading system info...</p>
      </section>
    );
  }

  return (
    <section className="page settings-page" data-testid="page-settings">
      <header className="settings-header">
        <h1 className="settings-title">Settings</h1>
        <div className="settings-save-error" role="alert" data-testid="save-error">
          {saveError !== null && (
            <>
              <AlertTriangle size={11} /> {saveError}
            </>
          )}
        </div>
        <Button
          variant="ghost"
          size="sm"
          className="settings-small-button"
          disabled={locked}
          onClick={() => {
            setCloudRefused(false);
            useSettingsStore.getState().resetSettings();
          }}
        >
          Reset
        </Button>
        <Button size="sm" className="settings-small-button" disabled={isAutoVerifying || saving} onClick={() => void save()}>
          <Save size={11} />
          {saved ? "Saved!" : "Save"}
        </Button>
      </header>

      <div
        className={clsx("settings-scroll", scrolled && "settings-scrolled")}
        data-testid="settings-scroll"
        onScroll={(e) => setScrolled(e.currentTarget.scrollTop > 0)}
      >
        <div className="settings-grid">
          <InstallationCard
            folder={folder}
            folderStatus={folderStatus}
            placeholder={folderPlaceholder(facts.windows, facts.home)}
            locked={locked}
            canVerify={canVerify}
            removingMods={removingMods}
            verification={verification}
            cloudRefused={cloudRefused}
            setCloudRefused={setCloudRefused}
            onCommitFolder={(dir) => {
              if (dir !== text(useSettingsStore.getState().settings.installationDirectory)) set({ installationDirectory: dir });
            }}
            onVerify={() => {
              if (canVerify && !isChecking(verification)) startVerification(cdn, folder);
            }}
            onRemoveMods={() => void removeMods()}
          />

          <Card icon={<Globe size={15} />} title="CDN & Network" subtitle="Download server and proxy" testId="card-network">
            <div className="settings-field-label">
              <span>Download CDN</span>
            </div>
            <Select value={cdn} onChange={(url) => set({ selectedCDN: url })} options={cdnOptions(cdnList)} placeholder={CDN_PLACEHOLDER} />
            <div className="settings-rows">
              <Toggle
                icon={<Shield size={16} />}
                label="Launcher Proxy"
                description="Route game traffic through local proxy"
                checked={settings.disableProxy !== true}
                onChange={(on) => (on ? set({ disableProxy: false }) : setProxyWarning(true))}
              />
            </div>
          </Card>

          <Card icon={<Settings2 size={15} />} title="Launcher Settings" subtitle="Appearance and behaviour" testId="card-launcher">
            <div className="settings-rows">
              <Toggle
                icon={<Power size={16} />}
                label="Close on Game Exit"
                description="Close launcher when the game exits"
                checked={settings.closeOnGameExit === true}
                onChange={(v) => set({ closeOnGameExit: v })}
              />
              <Toggle
                icon={<Image size={16} />}
                label="Static Background"
                description="Random image instead of slideshow"
                checked={settings.disableSlideshow === true}
                onChange={(v) => set({ disableSlideshow: v })}
              />
              <div className="settings-toggle-disabled" aria-disabled="true">
                <Toggle
                  icon={<Palette size={16} />}
                  label="Custom Themes"
                  description="Coming soon"
                  checked={settings.themeSupport === true}
                  onChange={(v) => set({ themeSupport: v })}
                />
              </div>
            </div>
          </Card>

          <Card icon={<Sparkles size={15} />} title="Features" subtitle="Integrations and extras" testId="card-features">
            <div className="settings-rows">
              <Toggle
                icon={<MessageCircle size={16} />}
                label="Discord Rich Presence"
                description="Show game status in Discord"
                checked={settings.disableRPC !== true}
                onChange={(on) => set({ disableRPC: !on })}
              />
              <Toggle
                icon={<Video size={16} />}
                label="Streaming Mode"
                description="Optimized for video capture"
                checked={settings.streamingSupport === true}
                onChange={(v) => set({ streamingSupport: v })}
              />
              <Toggle
                icon={<FlaskConical size={16} />}
                label="Insider Program"
                description="Receive beta updates"
                checked={settings.insider === true}
                onChange={(v) => set({ insider: v })}
              />
            </div>
          </Card>

          <Card icon={<Gamepad2 size={15} />} title="Game Settings" subtitle="Language, graphics, audio and gameplay" testId="card-game">
            <div className="settings-rows">
              <SettingRow icon={<Languages size={16} />} title="Game Language" line="In-game language">
                <Select value={language} onChange={(code) => set({ language: code })} options={[...LANGUAGES]} className="settings-narrow-select" />
              </SettingRow>
              {facts.windows ? (
                <div data-testid="dxvk-row">
                  <SettingRow
                    icon={<Cpu size={16} className={dxvk.installed ? "text-success" : undefined} />}
                    title={
                      <>
                        DXVK
                        {dxvk.installed && <span className="settings-badge mono">{dxvkBadge(dxvk.version)}</span>}
                      </>
                    }
                    line={dxvk.installed ? "DX9 → Vulkan active" : "DX9 → Vulkan translation"}
                  >
                    {dxvk.installed ? (
                      <Button
                        variant="ghost"
                        size="sm"
                        className="settings-small-button settings-danger-text"
                        isLoading={dxvk.busy}
                        disabled={folder === ""}
                        onClick={() => void dxvkAction("remove_dxvk")}
                      >
                        Remove
                      </Button>
                    ) : (
                      <Button
                        variant="secondary"
                        size="sm"
                        className="settings-small-button"
                        disabled={dxvk.busy || folder === "" || cloudRefused}
                        onClick={() => void dxvkAction("install_dxvk")}
                      >
                        {dxvk.busy ? "Installing..." : "Install"}
                      </Button>
                    )}
                  </SettingRow>
                  {dxvk.error !== null && (
                    <p className="settings-row-error text-danger">
                      <AlertTriangle size={10} /> <span>{dxvk.error}</span>
                    </p>
                  )}
                  {cloudRefused && (
                    <p className="settings-row-error text-danger">
                      <AlertTriangle size={10} /> DXVK cannot be installed in a cloud storage folder
                    </p>
                  )}
                </div>
              ) : (
                <div data-testid="wine-row">
                  <SettingRow
                    icon={<Layers size={16} className={wine.found ? "text-success" : undefined} />}
                    title="Wine Installation"
                    line={
                      <span className={wine.found ? "text-success" : "text-danger"} data-testid="wine-version">
                        Version: {wine.found ? wine.version : "Unknown"}
                      </span>
                    }
                  >
                    {!wine.found && (
                      <Button variant="secondary" size="sm" className="settings-small-button" onClick={() => void openUrl(WINE_DOWNLOAD_URL).catch(() => {})}>
                        {"Install Guide  "}
                        <ExternalLink size={11} />
                      </Button>
                    )}
                  </SettingRow>
                </div>
              )}
            </div>
            <Button variant="secondary" size="sm" className="settings-editor-button" onClick={() => setEditorOpen(true)}>
              <SlidersHorizontal size={12} />
              Advanced Settings Editor
            </Button>
          </Card>
        </div>

        {facts.windows && <SecurityCenter gamePath={folder} />}
      </div>

      <AdvancedGameSettingsModal isOpen={editorOpen} onClose={() => setEditorOpen(false)} />

      <Modal isOpen={proxyWarning} onClose={() => setProxyWarning(false)} title="Warning: Proxy Disabled" size="sm">
        <div className="settings-proxy-warning">
          <AlertTriangle size={40} className="text-danger" />
          <p className="settings-proxy-lead text-danger">Some servers require the proxy to connect.</p>
          <p className="settings-proxy-text">
            Disabling the proxy will prevent the launcher from connecting to servers that use the <b>HTTPS</b> protocol.
            <br />
            <b>Recommended:</b> Keep the proxy enabled unless you know your server supports direct connection.
          </p>
          <div className="settings-proxy-buttons">
            <Button variant="secondary" size="sm" onClick={() => setProxyWarning(false)}>
              Cancel
            </Button>
            <Button
              variant="danger"
              size="sm"
              onClick={() => {
                set({ disableProxy: true });
                setProxyWarning(false);
              }}
            >
              Disable Proxy Anyway
            </Button>
          </div>
        </div>
      </Modal>
    </section>
  );
}
