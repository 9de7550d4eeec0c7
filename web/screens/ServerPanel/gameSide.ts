// Where the game-file side (folder check, download, automatic check and
// repair, their cards and banner) and the PLAY run meet the server panel and
// its sign-in card. The panel calls useGameFiles() once per render and places
// what it returns; the card's PLAY button calls startPlay(). Until those
// parts land, the folder counts as holding the game, "Download Game" does
// nothing and PLAY does nothing.
import type { ReactNode } from "react";
import { useAppStore } from "../../stores/appStore";

export interface GameFilesView {
  /** The game folder lacks nfsw.exe: the card offers "Download Game". */
  needsGameFiles: boolean;
  /** A game download or a PLAY preparation is running (the card's `isDownloading`). */
  isDownloading: boolean;
  /** The "Download Game" action. */
  onDownloadGame: () => void;
  /** The download and verification cards, drawn 8 px under the sign-in card, as wide as it. */
  cards: ReactNode;
  /** The error banner, drawn under the row of the sign-in card and the statistics. */
  banner: ReactNode;
}

const BUSY = new Set(["downloading", "extracting", "verifying"]);

export function useGameFiles(): GameFilesView {
  const busy = useAppStore((s) => BUSY.has(s.downloadProgress.status));
  return { needsGameFiles: false, isDownloading: busy, onDownloadGame: () => {}, cards: null, banner: null };
}

/** The PLAY run, started by the sign-in card's PLAY button; it reports failures through showSignInCardError. */
export function startPlay(): void {}
