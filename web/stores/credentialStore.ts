import { create } from "zustand";
import { persist } from "zustand/middleware";
import { getById, idsOf, withId, type IdMap } from "../lib/idMap";
import { readServerPassword, storeServerPassword } from "../lib/native";
import { isRecord, pageStorage, STORAGE_KEYS } from "./persistence";

export const CREDENTIALS_VERSION = 1;

export interface SavedCredential {
  email: string;
  /** Only in data from older versions: moved to the secret store after restore. */
  password?: string;
}

/** The desktop's secret store: passwords by server id, never in local storage. */
export interface SecretStore {
  store(serverId: string, password: string): Promise<unknown>;
  read(serverId: string): Promise<string | null>;
}

export const nativeSecretStore: SecretStore = {
  store: storeServerPassword,
  read: readServerPassword,
};

export interface CredentialState {
  credentials: IdMap<SavedCredential>;
  /** After a successful sign-in: keeps the e-mail, hands the password to the secret store. */
  saveCredentials(serverId: string, email: string, password: string): Promise<void>;
  /** The saved e-mail and password, or null without an entry; an unreadable password reads as "". */
  getCredentials(serverId: string): Promise<{ email: string; password: string } | null>;
}

type Persisted = Pick<CredentialState, "credentials">;

export const createCredentialStore = (secrets: SecretStore = nativeSecretStore) => {
  // Drops a clear-text member of older data once the secret store holds that password.
  function forgetClearText(serverId: string, password: string) {
    store.setState((s) => {
      const entry = getById(s.credentials, serverId);
      if (!entry || entry.password !== password) return {};
      const { password: _moved, ...rest } = entry;
      return { credentials: withId(s.credentials, serverId, rest) };
    });
  }

  const store = create<CredentialState>()(
    persist(
      (set, get) => ({
        credentials: {},
        saveCredentials: async (serverId, email, password) => {
          set((s) => {
            const entry = getById(s.credentials, serverId);
            return { credentials: withId(s.credentials, serverId, { ...entry, email }) };
          });
          try {
            await secrets.store(serverId, password);
            const entry = getById(get().credentials, serverId);
            if (entry?.password !== undefined) forgetClearText(serverId, entry.password);
          } catch (e) {
            // Not saved; the next sign-in tries again. The password itself is never logged.
            console.warn(`The secret store did not keep the password of server ${JSON.stringify(serverId)}:`, e);
          }
        },
        getCredentials: async (serverId) => {
          const entry = getById(get().credentials, serverId);
          if (!entry) return null;
          const email = typeof entry.email === "string" ? entry.email : "";
          if (typeof entry.password === "string" && entry.password !== "") return { email, password: entry.password };
          try {
            return { email, password: (await secrets.read(serverId)) ?? "" };
          } catch {
            return { email, password: "" };
          }
        },
      }),
      {
        name: STORAGE_KEYS.credentials,
        version: CREDENTIALS_VERSION,
        storage: pageStorage<Persisted>(),
        partialize: (s) => ({ credentials: s.credentials }),
        merge: (stored, current) =>
          isRecord(stored) && isRecord(stored.credentials)
            ? { ...current, credentials: stored.credentials as IdMap<SavedCredential> }
            : current,
      },
    ),
  );

  // Clear-text passwords of older versions move to the secret store.
  const moving = Promise.all(
    idsOf(store.getState().credentials).map(async (serverId) => {
      const entry = getById(store.getState().credentials, serverId);
      const password = isRecord(entry) ? entry.password : undefined;
      if (typeof password !== "string" || password === "") return;
      try {
        await secrets.store(serverId, password);
      } catch (e) {
        console.warn(`A saved password of server ${JSON.stringify(serverId)} stays where it was:`, e);
        return;
      }
      forgetClearText(serverId, password);
    }),
  ).then(() => undefined);

  return Object.assign(store, { passwordsMoved: moving });
};

export const useCredentialStore = createCredentialStore();
