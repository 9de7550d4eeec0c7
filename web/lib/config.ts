// Build settings of the front end. Each can be replaced at build time with
// the environment variable of the same name (VITE_...).
const env = import.meta.env;

/** Local-storage entry through which the window tests point the endpoints at their own servers. */
export const TEST_ENDPOINTS_KEY = "sorvel-test-endpoints";

/**
 * Only while WebDriver drives the page (the test build's window tests): a
 * value from the local-storage entry TEST_ENDPOINTS_KEY, read when the page
 * loads. A normal run never takes this path.
 */
function testEndpoint(name: string): string | undefined {
  if (typeof navigator === "undefined" || navigator.webdriver !== true) return undefined;
  try {
    const value = JSON.parse(globalThis.localStorage?.getItem(TEST_ENDPOINTS_KEY) ?? "null")?.[name];
    return typeof value === "string" && value !== "" ? value : undefined;
  } catch {
    return undefined;
  }
}

/** Base of the server-list API (no trailing "/"). */
export const API_MAIN: string = testEndpoint("API_MAIN") ?? env.VITE_API_MAIN ?? "https://api.sorvel.dev";
/** Base of the RuzEvu module CDN (no trailing "/"). */
export const RUZEVU_CDN: string = testEndpoint("RUZEVU_CDN") ?? env.VITE_RUZEVU_CDN ?? "https://modules.sorvel.dev";
/** The game CDN that new settings start with. */
export const DEFAULT_CDN: string = testEndpoint("DEFAULT_CDN") ?? env.VITE_DEFAULT_CDN ?? "https://cdn.sorvel.dev/game";
/** The game CDN that older settings may still name; moved to DEFAULT_CDN on restore. */
export const FORMER_DEFAULT_CDN: string = env.VITE_FORMER_DEFAULT_CDN ?? "https://cdn-old.sorvel.dev/game";
/** The Wine project's download page, offered when Wine is missing (the only site the page may open with `openUrl`). */
export const WINE_DOWNLOAD_URL: string = env.VITE_WINE_DOWNLOAD_URL ?? "https://gitlab.winehq.org/wine/wine/-/wikis/Download";
/** The game-server project's public web site: the button of the launcher's Discord presence. */
export const PROJECT_SITE_URL: string = env.VITE_PROJECT_SITE_URL ?? "https://yorv.telvanu.dev";
