import { create } from "zustand";
import { persist } from "zustand/middleware";
import { getById, withId, type IdMap } from "../lib/idMap";
import { isRecord, pageStorage, STORAGE_KEYS } from "./persistence";

export { formatPlaytime } from "../lib/format";

export const PLAYTIME_VERSION = 0;

export interface PlaytimeState {
  /** Whole seconds played, by server id. */
  playtime: IdMap<number>;
  addSeconds(serverId: string, seconds: number): void;
  getSeconds(serverId: string): number;
}

type Persisted = Pick<PlaytimeState, "playtime">;

export const createPlaytimeStore = () =>
  create<PlaytimeState>()(
    persist(
      (set, get) => ({
        playtime: {},
        addSeconds: (serverId, seconds) =>
          set((s) => ({ playtime: withId(s.playtime, serverId, countOf(s.playtime, serverId) + seconds) })),
        getSeconds: (serverId) => countOf(get().playtime, serverId),
      }),
      {
        name: STORAGE_KEYS.playtime,
        version: PLAYTIME_VERSION,
        storage: pageStorage<Persisted>(),
        partialize: (s) => ({ playtime: s.playtime }),
        merge: (stored, current) =>
          isRecord(stored) && isRecord(stored.playtime) ? { ...current, playtime: stored.playtime as IdMap<number> } : current,
      },
    ),
  );

function countOf(map: IdMap<number>, id: string): number {
  const n = getById(map, id);
  return typeof n === "number" && Number.isFinite(n) ? n : 0;
}

export const usePlaytimeStore = createPlaytimeStore();
