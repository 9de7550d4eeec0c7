// Local-storage persistence shared by the persisted stores. Each store keeps
// one entry, {"state": <persisted part>, "version": N}, written after every
// change and read once when the store is created. When local storage cannot
// be reached the stores work in memory and each write logs a warning.
import { createJSONStorage, type PersistStorage, type StateStorage } from "zustand/middleware";

function localStorageOrThrow(): Storage {
  const storage = globalThis.localStorage;
  if (!storage) throw new Error("no local storage");
  return storage;
}

const guardedLocalStorage: StateStorage = {
  getItem(name) {
    try {
      return localStorageOrThrow().getItem(name);
    } catch (e) {
      console.warn(`Local storage unavailable; "${name}" starts from its defaults:`, e);
      return null;
    }
  },
  setItem(name, value) {
    try {
      localStorageOrThrow().setItem(name, value);
    } catch (e) {
      console.warn(`Local storage unavailable; "${name}" is kept in memory only:`, e);
    }
  },
  removeItem(name) {
    try {
      localStorageOrThrow().removeItem(name);
    } catch {
      // Nothing to remove from a storage that cannot be reached.
    }
  },
};

/** JSON over local storage, never throwing into a store operation. */
export function pageStorage<S>(): PersistStorage<S> {
  return createJSONStorage<S>(() => guardedLocalStorage)!;
}

export const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

/** Local-storage keys of the persisted stores. */
export const STORAGE_KEYS = {
  settings: "launcher-settings",
  servers: "launcher-servers",
  credentials: "launcher-credentials",
  playtime: "launcher-playtime",
} as const;
