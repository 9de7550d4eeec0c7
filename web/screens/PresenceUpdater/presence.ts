// What the launcher shows in Discord while the user is in the launcher.
import { PROJECT_SITE_URL } from "../../lib/config";
import type { PresenceActivity, ServerEntry } from "../../lib/types";

export interface PagePresence {
  image: string;
  text: string;
}

const MAIN: PagePresence = { image: "official", text: "At main screen" };

export const PAGE_PRESENCE: Readonly<Record<string, PagePresence>> = {
  main: MAIN,
  settings: { image: "screen_settings", text: "In settings" },
  register: { image: "screen_register", text: "Registering" },
  debug: { image: "screen_settings", text: "Debug screen" },
  servers: { image: "official", text: "Browsing servers" },
};

/** The small image of a page; any page without a row of its own (the splash too) shows the main screen's. */
export function pagePresence(page: string): PagePresence {
  return Object.prototype.hasOwnProperty.call(PAGE_PRESENCE, page) ? PAGE_PRESENCE[page] : MAIN;
}

export interface PresenceInputs {
  page: string;
  isLoggedIn: boolean;
  selectedServer: Pick<ServerEntry, "name"> | null;
  /** The launcher's version, or null when it could not be read. */
  version: string | null;
}

export function launcherActivity({ page, isLoggedIn, selectedServer, version }: PresenceInputs): PresenceActivity {
  const row = pagePresence(page);
  const serverName = selectedServer && typeof selectedServer.name === "string" ? selectedServer.name : "";
  return {
    details: isLoggedIn ? "Ready to race" : serverName !== "" ? serverName : "Selecting server",
    state: version ? `Sorvel Launcher ${version}` : "Sorvel Launcher",
    largeImage: "nfsw",
    largeText: "Launcher",
    smallImage: row.image,
    smallText: row.text,
    button1Label: "Project Site",
    button1Url: PROJECT_SITE_URL,
  };
}
