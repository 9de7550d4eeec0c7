// The game-file side of the main page: whether the game folder holds the
// game, the game download, and the check and repair that runs by itself when
// a folder holding the game is picked on the main page. The state lives here,
// not in the panel, and the progress events are heard for the life of the
// page: a download goes on when the user leaves the page, and its progress
// and its end must land where the next panel reads them.
import { create } from "zustand";
import { errorText } from "../lib/bridge";
import { downloadGame, validateGameFolder } from "../lib/native";
import type { DownloadEvent, VerifyEvent } from "../lib/types";
import { useAppStore, type DownloadProgress, type DownloadProgressStatus } from "../stores/appStore";
import { useSettingsStore } from "../stores/settingsStore";
import { verifyProgressUpdate, verifyThenRepair } from "./fileCheckFlow";
import { keepNativeEvent } from "./nativeEvents";

export type CheckStatus = "idle" | "verifying" | "repairing" | "done" | "error";

/** What the verification card shows. */
export interface FileCheck {
  status: CheckStatus;
  message: string;
  percent: number;
  file: string;
  shown: boolean;
}

export interface GameFilesState {
  /** The game folder does not hold nfsw.exe. */
  needsGameFiles: boolean;
  /** The download action is running. */
  downloading: boolean;
  /** The error banner's message. */
  error: string | null;
  check: FileCheck;
}

/** How long a finished check stays on screen (ms). */
export const CHECK_CARD_HIDE_MS = 10_000;

export const MISSING_DOWNLOAD_SETTINGS = "Configure CDN and game folder in Settings.";

const initialCheck: FileCheck = { status: "idle", message: "", percent: 0, file: "", shown: false };

const initialState = (): GameFilesState => ({
  needsGameFiles: false,
  downloading: false,
  error: null,
  check: initialCheck,
});

export const useGameFilesStore = create<GameFilesState>()(() => initialState());

const setCheck = (patch: Partial<FileCheck>) =>
  useGameFilesStore.setState((s) => ({ check: { ...s.check, ...patch } }));

// Each change of the game folder is one pass; answers of an older pass are
// dropped, so a slow answer for a folder the user has left cannot decide
// anything about the folder now chosen.
let folderPass = 0;
// The newest automatic check owns the card and the verifying flag.
let checkPass = 0;
let hideTimer: ReturnType<typeof setTimeout> | null = null;

function cancelHide() {
  if (hideTimer !== null) clearTimeout(hideTimer);
  hideTimer = null;
}

function hideCardLater() {
  cancelHide();
  hideTimer = setTimeout(() => {
    hideTimer = null;
    setCheck({ shown: false });
  }, CHECK_CARD_HIDE_MS);
}

/**
 * A look at the game folder: whether it holds the game, and, when the folder
 * was just changed to one that does (and a CDN is chosen), the automatic
 * check and repair. An empty folder, or a look that fails, changes nothing.
 */
export async function onGameFolder(folder: string, changed: boolean): Promise<void> {
  const pass = ++folderPass;
  if (typeof folder !== "string" || folder === "") return;
  let present: boolean;
  try {
    present = await validateGameFolder(folder);
  } catch {
    return;
  }
  if (pass !== folderPass) return;
  useGameFilesStore.setState({ needsGameFiles: !present });
  const cdn = useSettingsStore.getState().settings.selectedCDN;
  if (changed && present && typeof cdn === "string" && cdn !== "") await verifyAndRepair(cdn, folder);
}

/** Verifies the folder against the CDN and repairs what is bad, on the verification card. */
export async function verifyAndRepair(cdn: string, folder: string): Promise<void> {
  followGameFileProgress();
  const pass = ++checkPass;
  const mine = () => pass === checkPass;
  const app = useAppStore.getState();
  cancelHide();
  app.setAutoVerifying(true);
  try {
    await verifyThenRepair(
      cdn,
      folder,
      (r) => setCheck(r.status === "verifying" ? { ...r, file: "", shown: true } : r),
      mine,
    );
  } finally {
    if (mine()) {
      hideCardLater();
      useAppStore.getState().setAutoVerifying(false);
    }
  }
}

/** The download action of the sign-in card's "Download Game". */
export async function downloadGameFiles(): Promise<void> {
  const { selectedCDN, installationDirectory } = useSettingsStore.getState().settings;
  if (!selectedCDN || !installationDirectory) {
    useGameFilesStore.setState({ error: MISSING_DOWNLOAD_SETTINGS });
    return;
  }
  if (useGameFilesStore.getState().downloading) return;
  followGameFileProgress();
  useGameFilesStore.setState({ error: null, downloading: true });
  useAppStore.getState().setDownloadProgress({ status: "downloading", downloadedBytes: 0, totalBytes: 0 });
  try {
    await downloadGame(selectedCDN, installationDirectory);
    if (useSettingsStore.getState().settings.installationDirectory === installationDirectory) {
      // The folder now holds the game; a look still under way is older than that.
      folderPass++;
      useGameFilesStore.setState({ needsGameFiles: false });
    }
    useGameFilesStore.setState({ downloading: false });
    useAppStore.getState().setDownloadProgress({ status: "idle" });
  } catch (e) {
    useGameFilesStore.setState({ error: errorText(e), downloading: false });
    useAppStore.getState().setDownloadProgress({ status: "error" });
  }
}

const KEPT_STATUSES: readonly DownloadProgressStatus[] = ["completed", "extracting", "verifying", "error"];

/** One "download-progress" event into the shared progress record. */
export function applyDownloadEvent(e: DownloadEvent): void {
  const status = (KEPT_STATUSES as readonly string[]).includes(e.status) ? (e.status as DownloadProgressStatus) : "downloading";
  useAppStore.getState().setDownloadProgress({
    fileName: e.file_name,
    currentFile: e.current_file,
    totalFiles: e.total_files,
    downloadedBytes: e.downloaded_bytes,
    totalBytes: e.total_bytes,
    speed: e.speed,
    eta: e.eta,
    status,
  });
  if (typeof e.error === "string" && e.error !== "") useGameFilesStore.setState({ error: e.error });
}

/** One "verify-progress" event onto the verification card, whatever started the check. */
export function applyVerifyEvent(e: VerifyEvent): void {
  setCheck(verifyProgressUpdate(e));
}

/**
 * Hears "download-progress" and "verify-progress" from now on, for the life
 * of the page, whichever page is shown; calling it again changes nothing.
 */
export function followGameFileProgress(): void {
  keepNativeEvent("download-progress", applyDownloadEvent);
  keepNativeEvent("verify-progress", applyVerifyEvent);
}

export function dismissGameFileError(): void {
  useGameFilesStore.setState({ error: null });
}

/** A download or a preparation is running: the "isDownloading" of the sign-in card. */
export function isGameFilesBusy(progress: Pick<DownloadProgress, "status">, downloading: boolean): boolean {
  return downloading || progress.status === "downloading" || progress.status === "extracting" || progress.status === "verifying";
}

/** The download card's percentage: bytes when known, else files, else 0. */
export function downloadPercent(p: Pick<DownloadProgress, "downloadedBytes" | "totalBytes" | "currentFile" | "totalFiles">): number {
  if (p.totalBytes > 0) return (p.downloadedBytes / p.totalBytes) * 100;
  if (p.totalFiles > 0) return (p.currentFile / p.totalFiles) * 100;
  return 0;
}

/** A new panel starts with a hidden verification card unless a check is running. */
export function resetCheckCardForPanel(): void {
  if (useAppStore.getState().isAutoVerifying) return;
  cancelHide();
  setCheck(initialCheck);
}

/** For tests: everything back to the start. */
export function resetGameFiles(): void {
  cancelHide();
  folderPass++;
  checkPass++;
  useGameFilesStore.setState(initialState(), true);
}
