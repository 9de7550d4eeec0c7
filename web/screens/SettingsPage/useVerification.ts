// The verification panel of the settings page: one file check at a time,
// its progress from "verify-progress", and the panel's fade 3 s after the end.
import { useCallback, useEffect, useRef, useState } from "react";
import { runFileCheck, SCANNING_MESSAGE, type FileCheckStatus } from "../../state/fileCheckFlow";
import { useNativeEvent } from "../../state/nativeEvents";
import { useAppStore } from "../../stores/appStore";
import { verifyProgressUpdate } from "./settingsRules";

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

export function useVerification() {
  const [verification, setVerification] = useState<Verification>(IDLE);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const alive = useRef(true);

  const clearTimers = () => {
    timers.current.forEach(clearTimeout);
    timers.current = [];
  };

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      clearTimers();
    };
  }, []);

  useNativeEvent("verify-progress", (e) => {
    setVerification((v) => (isChecking(v) ? { ...v, ...verifyProgressUpdate(e) } : v));
  });

  const start = useCallback((cdnUrl: string, gamePath: string) => {
    if (useAppStore.getState().isAutoVerifying) return;
    clearTimers();
    setVerification({ status: "verifying", message: SCANNING_MESSAGE, percent: 0, file: "", shown: true, fading: false });
    void runFileCheck(cdnUrl, gamePath, (r) => {
      if (!alive.current) return;
      setVerification((v) => ({ ...v, status: r.status, message: r.message, percent: r.percent ?? v.percent }));
    }).then((ran) => {
      if (!ran || !alive.current) return;
      timers.current.push(
        setTimeout(() => {
          setVerification((v) => ({ ...v, fading: true }));
          timers.current.push(setTimeout(() => setVerification(IDLE), PANEL_FADE_MS));
        }, PANEL_HOLD_MS),
      );
    });
  }, []);

  return { verification, start };
}
