// The game-file side of the server panel, to be called once by the panel:
// it looks at the game folder when the panel is created and whenever the
// folder changes, and gives the sign-in card what it needs. The progress
// events are heard by the flows' store for the life of the page, so a
// download goes on landing while another page is shown.
import { useEffect, useRef } from "react";
import {
  downloadGameFiles,
  followGameFileProgress,
  isGameFilesBusy,
  onGameFolder,
  resetCheckCardForPanel,
  useGameFilesStore,
} from "../../state/gameFiles";
import { useAppStore } from "../../stores/appStore";
import { useSettingsStore } from "../../stores/settingsStore";

export interface GameFilesSide {
  /** The game folder lacks nfsw.exe. */
  needsGameFiles: boolean;
  /** A game download or a PLAY preparation is running. */
  isDownloading: boolean;
  /** Starts the game download. */
  onDownloadGame: () => void;
  /** A game CDN is chosen. */
  canDownload: boolean;
}

export function useGameFiles(): GameFilesSide {
  const folder = useSettingsStore((s) => s.settings.installationDirectory);
  const canDownload = useSettingsStore((s) => typeof s.settings.selectedCDN === "string" && s.settings.selectedCDN !== "");
  const needsGameFiles = useGameFilesStore((s) => s.needsGameFiles);
  const downloading = useGameFilesStore((s) => s.downloading);
  const progressStatus = useAppStore((s) => s.downloadProgress.status);

  useEffect(() => {
    followGameFileProgress();
    resetCheckCardForPanel();
  }, []);

  // The folder seen at the previous change; the first look is no change.
  const lastFolder = useRef<string | null>(null);
  useEffect(() => {
    const changed = lastFolder.current !== null && lastFolder.current !== folder;
    lastFolder.current = folder;
    void onGameFolder(folder, changed);
  }, [folder]);

  return {
    needsGameFiles,
    isDownloading: isGameFilesBusy({ status: progressStatus }, downloading),
    onDownloadGame: () => void downloadGameFiles(),
    canDownload,
  };
}
