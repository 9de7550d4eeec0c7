import { create } from "zustand";

/** Page ids; any other id shows the main page. */
export type PageId = "splash" | "main" | "settings" | "debug" | "register" | (string & {});
export type GameStatus = "idle" | "launching" | "running";
export type DownloadProgressStatus = "idle" | "downloading" | "verifying" | "extracting" | "completed" | "error";

export interface DownloadProgress {
  fileName: string;
  currentFile: number;
  totalFiles: number;
  downloadedBytes: number;
  totalBytes: number;
  speed: number;
  /** Absent until the first progress event. */
  eta?: number;
  status: DownloadProgressStatus;
}

export interface AppState {
  currentPage: PageId;
  isLoggedIn: boolean;
  userEmail: string;
  loginToken: string;
  userId: string;
  downloadProgress: DownloadProgress;
  gameStatus: GameStatus;
  /** True whenever gameStatus is not "idle". */
  isGameRunning: boolean;
  isAutoVerifying: boolean;

  setPage(page: PageId): void;
  setAuth(email: string, token: string, userId: string): void;
  logout(): void;
  setDownloadProgress(partial: Partial<DownloadProgress>): void;
  setGameStatus(status: GameStatus): void;
  setAutoVerifying(flag: boolean): void;
}

export const initialDownloadProgress: DownloadProgress = {
  fileName: "",
  currentFile: 0,
  totalFiles: 0,
  downloadedBytes: 0,
  totalBytes: 0,
  speed: 0,
  status: "idle",
};

/** Page, sign-in, progress and game state; in memory only, so every start is signed out. */
export const createAppStore = () =>
  create<AppState>()((set) => ({
    currentPage: "splash",
    isLoggedIn: false,
    userEmail: "",
    loginToken: "",
    userId: "",
    downloadProgress: initialDownloadProgress,
    gameStatus: "idle",
    isGameRunning: false,
    isAutoVerifying: false,

    setPage: (page) => set({ currentPage: page }),
    setAuth: (email, token, userId) => set({ isLoggedIn: true, userEmail: email, loginToken: token, userId }),
    logout: () => set({ isLoggedIn: false, userEmail: "", loginToken: "", userId: "" }),
    setDownloadProgress: (partial) => set((s) => ({ downloadProgress: { ...s.downloadProgress, ...partial } })),
    setGameStatus: (status) => set({ gameStatus: status, isGameRunning: status !== "idle" }),
    setAutoVerifying: (flag) => set({ isAutoVerifying: flag }),
  }));

export const useAppStore = createAppStore();

/** A game is launching or running, or files are being verified: the title bar's page buttons rest. */
export function isLauncherBusy(s: Pick<AppState, "isGameRunning" | "isAutoVerifying">): boolean {
  return s.isGameRunning || s.isAutoVerifying;
}
