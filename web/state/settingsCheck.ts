// The settings page's file check: its panel's state, its progress and the
// panel's fade 3 s after the end. The state lives here, not in the page, and
// "verify-progress" is heard for the life of the page, so nothing of a check
// is lost when the page is re-created.
import { create } from "zustand";
import type { VerifyEvent } from "../lib/types";
import { useAppStore } from "../stores/appStore";
import { runFileCheck, SCANNING_MESSAGE, verifyProgressUpdate, type FileCheckStatus } from "./fileCheckFlow";
import { keepNativeEvent } from "./nativeEvents";

export const PANEL_HOLD_MS = 3000;
export const PANEL_FADE_MS = 300;

export interface Verification {
  status: "idle" | FileCheckStatus;
  message: string;
  percent: number;
  file: string;
  shown: boolean;
  fading: boolean;
}

const IDLE: Verification = { status: "idle", message: "", percent: 0, file: "", shown: false, fading: false };

export const isChecking = (v: Pick<Verification, "status">) => v.status === "verifying" || v.status === "repairing";

export const useSettingsCheckStore = create<{ verification: Verification }>()(() => ({ verification: IDLE }));

const update = (patch: Partial<Verification> | ((v: Verification) => Partial<Verification>)) =>
  useSettingsCheckStore.setState((s) => ({ verification: { ...s.verification, ...(typeof patch === "function" ? patch(s.verification) : patch) } }));

let timers: ReturnType<typeof setTimeout>[] = [];
// The newest check owns the panel.
let pass = 0;

function clearTimers() {
  timers.forEach(clearTimeout);
  timers = [];
}

/** One "verify-progress" event onto the panel, while its check runs. */
export function applySettingsVerifyEvent(e: VerifyEvent): void {
  if (isChecking(useSettingsCheckStore.getState().verification)) update(verifyProgressUpdate(e));
}

/** Hears the check's progress from now on, for the life of the page; calling it again changes nothing. */
export function followSettingsCheckProgress(): void {
  keepNativeEvent("verify-progress", applySettingsVerifyEvent);
}

/** Verifies the folder and repairs what is bad, on the panel; nothing when a check already runs. */
export function startSettingsCheck(cdnUrl: string, gamePath: string): void {
  if (useAppStore.getState().isAutoVerifying) return;
  followSettingsCheckProgress();
  const mine = ++pass;
  clearTimers();
  useSettingsCheckStore.setState({ verification: { ...IDLE, status: "verifying", message: SCANNING_MESSAGE, shown: true } });
  void runFileCheck(cdnUrl, gamePath, (r) => {
    if (mine === pass) update((v) => ({ status: r.status, message: r.message, percent: r.percent ?? v.percent }));
  }).then((ran) => {
    if (!ran || mine !== pass) return;
    timers.push(
      setTimeout(() => {
        update({ fading: true });
        timers.push(setTimeout(() => useSettingsCheckStore.setState({ verification: IDLE }), PANEL_FADE_MS));
      }, PANEL_HOLD_MS),
    );
  });
}

/** For tests: the panel hidden, no timers. */
export function resetSettingsCheck(): void {
  clearTimers();
  pass++;
  useSettingsCheckStore.setState({ verification: IDLE });
}
