// Verifying the game files against a CDN and repairing the bad ones, as one
// run. It sets `isAutoVerifying` for its whole length (which locks the
// navigation and the server list), so it also ends cleanly when the page
// that started it is gone. Progress of each file comes through
// "verify-progress"; the run itself reports its phases.
import { errorText } from "../lib/bridge";
import { repairGameFiles, verifyGameFiles } from "../lib/native";
import type { VerifyEvent } from "../lib/types";
import { useAppStore } from "../stores/appStore";

export type FileCheckStatus = "verifying" | "repairing" | "done" | "error";

export interface FileCheckReport {
  status: FileCheckStatus;
  message: string;
  /** The bar's new value, when the phase sets one. */
  percent?: number;
}

export const SCANNING_MESSAGE = "Scanning game files...";
export const ALL_VERIFIED_MESSAGE = "All files verified — no issues found.";

const files = (n: number) => (n > 1 ? "files" : "file");
export const foundMessage = (n: number) => `Found ${n} corrupted ${files(n)}, repairing...`;
export const repairedMessage = (n: number) => `Repaired ${n} ${files(n)} successfully.`;

/** What one "verify-progress" event changes on a card: the bar, the file line and, once counted, the message. */
export function verifyProgressUpdate(e: Pick<VerifyEvent, "current_index" | "total_files" | "current_file">): {
  percent: number;
  file: string;
  message?: string;
} {
  const total = Number(e.total_files) || 0;
  const index = Number(e.current_index) || 0;
  return {
    percent: total > 0 ? (index / total) * 100 : 0,
    file: typeof e.current_file === "string" ? e.current_file : "",
    ...(total > 0 ? { message: `${index} / ${total} files` } : {}),
  };
}

/**
 * Verifies `gamePath` against `cdnUrl` and repairs what is bad, reporting each
 * phase. Once `current()` turns false (a newer check has begun), nothing more
 * is reported.
 */
export async function verifyThenRepair(
  cdnUrl: string,
  gamePath: string,
  report: (r: FileCheckReport) => void,
  current: () => boolean = () => true,
): Promise<void> {
  report({ status: "verifying", message: SCANNING_MESSAGE, percent: 0 });
  try {
    const bad = await verifyGameFiles(cdnUrl, gamePath);
    if (!current()) return;
    const list = Array.isArray(bad) ? bad : [];
    if (list.length === 0) {
      report({ status: "done", message: ALL_VERIFIED_MESSAGE, percent: 100 });
      return;
    }
    report({ status: "repairing", message: foundMessage(list.length), percent: 0 });
    await repairGameFiles(cdnUrl, gamePath, list);
    if (!current()) return;
    report({ status: "done", message: repairedMessage(list.length), percent: 100 });
  } catch (e) {
    if (current()) report({ status: "error", message: errorText(e) });
  }
}

/**
 * Runs one check of `gamePath` against `cdnUrl`, reporting each phase.
 * Resolves false without doing anything when a check is already running.
 */
export async function runFileCheck(cdnUrl: string, gamePath: string, report: (r: FileCheckReport) => void): Promise<boolean> {
  const app = useAppStore.getState();
  if (app.isAutoVerifying) return false;
  app.setAutoVerifying(true);
  try {
    await verifyThenRepair(cdnUrl, gamePath, report);
  } finally {
    useAppStore.getState().setAutoVerifying(false);
  }
  return true;
}
