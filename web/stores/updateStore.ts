import { create } from "zustand";
import type { UpdateInfo } from "../lib/types";

export interface UpdateState {
  updateAvailable: boolean;
  updateInfo: UpdateInfo | null;
  checking: boolean;
  downloading: boolean;
  /** Percent, 0 to 100. */
  downloadProgress: number;
  setUpdateAvailable(flag: boolean, info: UpdateInfo | null): void;
  setChecking(flag: boolean): void;
  setDownloading(flag: boolean): void;
  setDownloadProgress(percent: number): void;
}

/** The launcher-update check; in memory only. */
export const createUpdateStore = () =>
  create<UpdateState>()((set) => ({
    updateAvailable: false,
    updateInfo: null,
    checking: false,
    downloading: false,
    downloadProgress: 0,
    setUpdateAvailable: (flag, info) => set({ updateAvailable: flag, updateInfo: info }),
    setChecking: (flag) => set({ checking: flag }),
    setDownloading: (flag) => set({ downloading: flag }),
    setDownloadProgress: (percent) => set({ downloadProgress: percent }),
  }));

export const useUpdateStore = createUpdateStore();
