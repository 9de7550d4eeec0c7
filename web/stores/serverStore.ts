import { create } from "zustand";
import { persist } from "zustand/middleware";
import type { ServerEntry, ServerInformation } from "../lib/types";
import { useAppStore } from "./appStore";
import { isRecord, pageStorage, STORAGE_KEYS } from "./persistence";

export const SERVERS_VERSION = 0;

export interface ServerState {
  servers: ServerEntry[];
  customServers: ServerEntry[];
  selectedServer: ServerEntry | null;
  selectedServerDetails: ServerInformation | null;
  isLoading: boolean;

  setServers(list: ServerEntry[]): void;
  /** Keeps the details when the entry has the selected server's id, else clears them. */
  selectServer(entry: ServerEntry | null): void;
  updateServerPing(id: string, ping: number): void;
  addCustomServer(entry: ServerEntry): void;
  setServerDetails(details: ServerInformation | null): void;
  setLoading(flag: boolean): void;
}

type Persisted = Pick<ServerState, "customServers" | "selectedServer">;

/** Whether the selection may move to another server without the user: never while signed in or in a game. */
export type SelectionLock = () => boolean;

const appLock: SelectionLock = () => {
  const app = useAppStore.getState();
  return app.isLoggedIn || app.isGameRunning;
};

export const createServerStore = (selectionLocked: SelectionLock = appLock) =>
  create<ServerState>()(
    persist(
      (set, get) => ({
        servers: [],
        customServers: [],
        selectedServer: null,
        selectedServerDetails: null,
        isLoading: false,

        setServers: (list) => set({ servers: list }),
        selectServer: (entry) => {
          // A sign-in token belongs to the server that issued it: another server means signed out.
          const before = get().selectedServer;
          const app = useAppStore.getState();
          if (app.isLoggedIn && (entry === null || before === null || entry.id !== before.id || entry.ip !== before.ip)) app.logout();
          set((s) => ({
            selectedServer: entry,
            selectedServerDetails:
              entry !== null && s.selectedServer !== null && entry.id === s.selectedServer.id
                ? s.selectedServerDetails
                : null,
          }));
        },
        updateServerPing: (id, ping) => {
          const s = get();
          const servers = s.servers.map((e) => (e.id === id ? { ...e, ping } : e));
          const selectedIsIt = s.selectedServer !== null && s.selectedServer.id === id;
          let selectedServer = selectedIsIt ? { ...s.selectedServer!, ping } : s.selectedServer;
          let selectedServerDetails = s.selectedServerDetails;
          // An unreachable selection moves to the first reachable server, but
          // never while a sign-in token or a running game belongs to it.
          if (selectedIsIt && ping === -1 && !selectionLocked()) {
            const next = servers.find((e) => typeof e.ping === "number" && e.ping >= 0);
            if (next) {
              selectedServer = next;
              selectedServerDetails = null;
            }
          }
          set({ servers, selectedServer, selectedServerDetails });
        },
        addCustomServer: (entry) => set((s) => ({ customServers: [...s.customServers, entry] })),
        setServerDetails: (details) => set({ selectedServerDetails: details }),
        setLoading: (flag) => set({ isLoading: flag }),
      }),
      {
        name: STORAGE_KEYS.servers,
        version: SERVERS_VERSION,
        storage: pageStorage<Persisted>(),
        partialize: (s) => ({ customServers: s.customServers, selectedServer: s.selectedServer }),
        // Older values also hold the list, the details and the loading flag: only these two come back.
        merge: (stored, current) => {
          if (!isRecord(stored)) return current;
          const next = { ...current };
          if (Array.isArray(stored.customServers)) next.customServers = stored.customServers as ServerEntry[];
          if (stored.selectedServer === null || isRecord(stored.selectedServer))
            next.selectedServer = stored.selectedServer as ServerEntry | null;
          return next;
        },
      },
    ),
  );

export const useServerStore = createServerStore();
