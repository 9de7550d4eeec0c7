import { getVersion } from "./bridge";

let cached: string | null = null;

/**
 * The application's version text. The first successful answer is kept for
 * the life of the page; a failure gives "Unknown" and is asked again next time.
 */
export async function getCachedAppVersion(): Promise<string> {
  if (cached !== null) return cached;
  try {
    cached = await getVersion();
    return cached;
  } catch (e) {
    console.error("Failed to get app version:", e);
    return "Unknown";
  }
}

/** For tests: forget the kept version. */
export function resetCachedAppVersion(): void {
  cached = null;
}
