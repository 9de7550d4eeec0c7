// The settings page's rules that do not need the page: tables, texts and
// small decisions, kept apart so they can be tested as tables.
import type { SelectOption } from "../../components/widgets";
import type { CdnListEntry } from "../../lib/types";
import type { DownloadProgressStatus } from "../../stores/appStore";

export const LANGUAGES: readonly SelectOption[] = [
  { value: "EN", label: "English" },
  { value: "DE", label: "Deutsch" },
  { value: "ES", label: "Español" },
  { value: "FR", label: "Français" },
  { value: "PL", label: "Polski" },
  { value: "PT", label: "Português" },
  { value: "RU", label: "Русский" },
  { value: "TC", label: "繁體中文" },
  { value: "SC", label: "简体中文" },
  { value: "TH", label: "ภาษาไทย" },
  { value: "TR", label: "Türkçe" },
];

/** Folders of cloud-storage services are refused as the game folder (the sign-in card's rule). */
export { isCloudStoragePath } from "../../lib/auth";

/** A game download (or the mods of a PLAY preparation) is writing into the game folder. */
export function isDownloadRunning(status: DownloadProgressStatus): boolean {
  return status === "downloading" || status === "extracting" || status === "verifying";
}

export function folderPlaceholder(windows: boolean, home: string): string {
  return windows ? "C:\\Games\\NFSW" : `${home}/Games/NFSW`;
}

export const CDN_PLACEHOLDER = "Select a CDN...";

/** The "Download CDN" options: the empty choice first, then each entry of the list once. */
export function cdnOptions(list: readonly CdnListEntry[]): SelectOption[] {
  const seen = new Set<string>();
  const options: SelectOption[] = [{ value: "", label: CDN_PLACEHOLDER }];
  for (const entry of list) {
    if (!entry || typeof entry.url !== "string" || typeof entry.name !== "string" || seen.has(entry.url)) continue;
    seen.add(entry.url);
    options.push({ value: entry.url, label: entry.name });
  }
  return options;
}

/** What one "verify-progress" event changes in the verification panel. */
export { verifyProgressUpdate } from "../../state/fileCheckFlow";

/** The badge of an installed DXVK: "v" and its version, "v2.4" when the marker names none. */
export const dxvkBadge = (version: string | null) => `v${version ?? "2.4"}`;
