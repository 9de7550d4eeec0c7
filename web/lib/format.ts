// Formatters for sizes, speeds, durations and playtimes shown to the user.

const UNITS = ["B", "KB", "MB", "GB", "TB"];

/** 1536 -> "1.5 KB"; the unit is chosen before rounding (1048575 -> "1024 KB"). */
export function formatBytes(bytes: number, decimals = 2): string {
  if (bytes === 0) return "0 B";
  if (!Number.isFinite(bytes) || bytes < 0) return "0 B";
  const digits = Math.max(0, Math.floor(decimals));
  // Below 1 byte and beyond the last unit stay in the nearest unit there is.
  const raw = Math.floor(Math.log(bytes) / Math.log(1024));
  const index = Math.min(UNITS.length - 1, Math.max(0, raw));
  const value = bytes / Math.pow(1024, index);
  return `${parseFloat(value.toFixed(digits))} ${UNITS[index]}`;
}

/** Bytes per second -> "2.5 MB/s". */
export function formatSpeed(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond, 2)}/s`;
}

/** Seconds -> "1h 2m 5s", "1m 5s", "59s"; "--:--" when missing, zero or negative. */
export function formatDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds <= 0) return "--:--";
  const total = Math.floor(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h}h ${m}m ${s}s`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

/**
 * Seconds played -> "0 hrs", "<m> mins" below an hour, else hours with one
 * decimal ("2.6 hrs" for 9180 s). Rounded in whole numbers: tenths of an
 * hour, half up, so no binary fraction can tip a half the wrong way.
 */
export function formatPlaytime(seconds: number): string {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  if (total === 0) return "0 hrs";
  const minutes = Math.floor(total / 60);
  if (minutes < 60) return `${minutes} mins`;
  const tenths = Math.floor((total * 10 + 1800) / 3600);
  return `${Math.floor(tenths / 10)}.${tenths % 10} hrs`;
}
