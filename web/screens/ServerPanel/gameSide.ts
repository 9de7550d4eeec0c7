// Where the game-file side (folder check, download, automatic check and
// repair, their cards and banner) and the PLAY run meet the server panel and
// its sign-in card. The panel calls useGameFiles() once per render and places
// what it returns; the card's PLAY button calls startPlay().
import { createElement, type ReactNode } from "react";
import { startPlay as startPlayRun, usePlayStore } from "../../state/playFlow";
import { GameFileCards } from "../GameFiles/GameFileCards";
import { GameFileErrorBanner } from "../GameFiles/GameFileErrorBanner";
import { useGameFiles as useGameFileSide } from "../GameFiles/useGameFiles";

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

export function useGameFiles(): GameFilesView {
  // A failure or crash of the PLAY run reaches the sign-in card's error by
  // itself (state/signInCard.ts), also when it came while another page was shown.
  const side = useGameFileSide();
  return {
    needsGameFiles: side.needsGameFiles,
    isDownloading: side.isDownloading,
    onDownloadGame: side.onDownloadGame,
    cards: createElement(GameFileCards),
    banner: createElement(GameFileErrorBanner),
  };
}

/** The PLAY run, started by the sign-in card's PLAY button. */
export function startPlay(): void {
  void startPlayRun();
}

/** A run is being prepared: PLAY stays disabled until it has launched or failed. */
export function usePlayPreparing(): boolean {
  return usePlayStore((s) => s.preparing);
}
