// The host preparations the security center shows: firewall rules, scanner
// exclusions and folder write access, each for the launcher and the game.
export type MemberStatus = "unknown" | "scanning" | "ok" | "missing" | "error";
export type Member = "launcher" | "game";
export type CardId = "firewall" | "defender" | "folders";

export type Pair = Record<Member, MemberStatus>;
export type Pairs = Record<CardId, Pair>;

export const MEMBERS: readonly Member[] = ["launcher", "game"];
export const CARDS: readonly CardId[] = ["firewall", "defender", "folders"];

export const unknownPairs = (): Pairs => ({
  firewall: { launcher: "unknown", game: "unknown" },
  defender: { launcher: "unknown", game: "unknown" },
  folders: { launcher: "unknown", game: "unknown" },
});

/** A card's status from its two rows; the first rule that holds decides. */
export function aggregateStatus(pair: Pair): MemberStatus {
  const { launcher: a, game: b } = pair;
  if (a === "scanning" || b === "scanning") return "scanning";
  if (a === "error" || b === "error") return "error";
  if (a === "unknown" && b === "unknown") return "unknown";
  if (a === "ok" && b === "ok") return "ok";
  return "missing";
}

export const presence = (present: boolean): MemberStatus => (present ? "ok" : "missing");

export const BADGE_TEXT: Readonly<Record<MemberStatus, string>> = {
  scanning: " Scanning...",
  ok: " Protected",
  missing: " Missing",
  error: " Error",
  unknown: "-",
};

export interface CardText {
  title: string;
  subtitle: string;
  /** The add button's label. */
  add: string;
  /** Rows that can be undone ask first; folder rows cannot be undone. */
  removal: { title: string; question: (which: Member) => string } | null;
  rows: Record<Member, { name: string; detail: string }>;
}

export const CARD_TEXT: Readonly<Record<CardId, CardText>> = {
  firewall: {
    title: "Windows Firewall",
    subtitle: "Network access rules",
    add: "Add",
    removal: { title: "Remove Firewall Rule", question: (which) => `Remove the ${which} firewall rule?` },
    rows: {
      launcher: { name: "Launcher", detail: "Connection to game servers" },
      game: { name: "Game", detail: "nfsw.exe" },
    },
  },
  defender: {
    title: "Windows Defender",
    subtitle: "Antivirus exclusions",
    add: "Exclude",
    removal: { title: "Remove Defender Exclusion", question: (which) => `Remove the ${which} Defender exclusion?` },
    rows: {
      launcher: { name: "Launcher", detail: "Launcher folder exclusion" },
      game: { name: "Game", detail: "Game folder exclusion" },
    },
  },
  folders: {
    title: "Folder Permissions",
    subtitle: "Write access",
    add: "Fix",
    removal: null,
    rows: {
      launcher: { name: "Launcher", detail: "Updates & configuration" },
      // The game row names the folder itself (see folderDetail).
      game: { name: "Game", detail: "" },
    },
  },
};

export const folderDetail = (gamePath: string) => (gamePath === "" ? "Set game path in settings" : gamePath);
