import { getSystemInfo } from "../lib/native";
import type { SystemInfo } from "../lib/types";

let known: SystemInfo | null = null;
let pending: Promise<SystemInfo> | null = null;

/** The system information, asked once; a failure is not kept, so the next call asks again. */
export function loadSystemInfo(): Promise<SystemInfo> {
  if (known) return Promise.resolve(known);
  if (!pending) {
    pending = getSystemInfo().then(
      (info) => {
        known = info;
        pending = null;
        return info;
      },
      (e) => {
        pending = null;
        throw e;
      },
    );
  }
  return pending;
}

/** The system information once it has been loaded, else null. */
export function loadedSystemInfo(): SystemInfo | null {
  return known;
}

/** Whether the host is Windows (the host-preparation panels are offered only there). */
export function isWindowsHost(info: SystemInfo | null): boolean {
  return info !== null && info.os_name.toLowerCase().includes("windows");
}

export function resetSystemInfo(): void {
  known = null;
  pending = null;
}
