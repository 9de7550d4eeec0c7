import { beforeEach, describe, expect, it, vi } from "vitest";
import { createAppStore, useAppStore } from "./appStore";
import { createCredentialStore, type SecretStore } from "./credentialStore";
import { STORAGE_KEYS } from "./persistence";
import { createServerStore } from "./serverStore";
import { createUpdateStore } from "./updateStore";
import { flushPromises, installFakeBridge } from "../test/fakeBridge";
import { resetAllStores } from "../test/stores";
import type { ServerEntry } from "../lib/types";

const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? "null");
const put = (key: string, value: unknown) => localStorage.setItem(key, JSON.stringify(value));

beforeEach(() => {
  resetAllStores();
  localStorage.clear();
});

describe("AppStore", () => {
  it("starts signed out on the splash and follows its operations", () => {
    const s = createAppStore();
    expect(s.getState()).toMatchObject({ currentPage: "splash", isLoggedIn: false, gameStatus: "idle", isGameRunning: false });
    s.getState().setAuth("a@b.c", "tok", "0");
    expect(s.getState()).toMatchObject({ isLoggedIn: true, userEmail: "a@b.c", loginToken: "tok", userId: "0" });
    s.getState().logout();
    expect(s.getState()).toMatchObject({ isLoggedIn: false, userEmail: "", loginToken: "", userId: "" });
    for (const [status, running] of [["launching", true], ["running", true], ["idle", false]] as const) {
      s.getState().setGameStatus(status);
      expect(s.getState().isGameRunning).toBe(running);
    }
    s.getState().setDownloadProgress({ status: "downloading", totalBytes: 10 });
    s.getState().setDownloadProgress({ downloadedBytes: 5, eta: 3 });
    expect(s.getState().downloadProgress).toEqual({ fileName: "", currentFile: 0, totalFiles: 0, downloadedBytes: 5, totalBytes: 10, speed: 0, eta: 3, status: "downloading" });
    expect(localStorage.length).toBe(0);
  });

  it("UpdateStore sets its fields", () => {
    const u = createUpdateStore();
    u.getState().setUpdateAvailable(true, { version: "1.5.0", exe: "x.AppImage" });
    u.getState().setDownloadProgress(40);
    expect(u.getState()).toMatchObject({ updateAvailable: true, updateInfo: { version: "1.5.0" }, downloadProgress: 40, checking: false });
  });
});

describe("ServerStore selection", () => {
  const entry = (id: string, ping?: number): ServerEntry => ({ id, name: id.toUpperCase(), ip: `http://${id}`, category: "Race", ...(ping === undefined ? {} : { ping }) });

  const loaded = (locked = () => false) => {
    const store = createServerStore(locked);
    store.getState().setServers([entry("a", -1), entry("b", -1), entry("c", 1)]);
    store.getState().selectServer(entry("a", -1));
    store.getState().setServerDetails({ onlineNumber: 7 });
    return store;
  };

  it("selectServer keeps the details for the same id and drops them for another", () => {
    const store = loaded();
    store.getState().selectServer(entry("a", 1));
    expect(store.getState().selectedServerDetails).toEqual({ onlineNumber: 7 });
    store.getState().selectServer(entry("b"));
    expect(store.getState().selectedServerDetails).toBeNull();
    store.getState().setServerDetails({ onlineNumber: 1 });
    store.getState().selectServer(null);
    expect(store.getState().selectedServerDetails).toBeNull();
  });

  it("a ping sets the entry and renews the selected entry object", () => {
    const store = loaded();
    const before = store.getState().selectedServer;
    store.getState().updateServerPing("a", 1);
    expect(store.getState().servers[0].ping).toBe(1);
    expect(store.getState().selectedServer).toEqual(entry("a", 1));
    expect(store.getState().selectedServer).not.toBe(before);
    expect(store.getState().selectedServerDetails).toEqual({ onlineNumber: 7 });
  });

  it("an unreachable selection moves to the first reachable server", () => {
    const store = loaded();
    store.getState().updateServerPing("a", -1);
    expect(store.getState().selectedServer?.id).toBe("c");
    expect(store.getState().selectedServerDetails).toBeNull();
    expect(stored(STORAGE_KEYS.servers).state.selectedServer.id).toBe("c");
  });

  it("keeps the selection and its details when no other server is reachable", () => {
    const store = createServerStore(() => false);
    store.getState().setServers([entry("a", 1), entry("b", -1), entry("c")]);
    store.getState().selectServer(entry("a", 1));
    store.getState().setServerDetails({ onlineNumber: 2 });
    store.getState().updateServerPing("a", -1);
    expect(store.getState().selectedServer).toEqual(entry("a", -1));
    expect(store.getState().selectedServerDetails).toEqual({ onlineNumber: 2 });
  });

  it.each([
    ["signed in", () => useAppStore.getState().setAuth("a@b.c", "tok", "1")],
    ["launching", () => useAppStore.getState().setGameStatus("launching")],
    ["running a game", () => useAppStore.getState().setGameStatus("running")],
  ])("never moves the selection by itself while %s", (_name, enter) => {
    const store = createServerStore();
    store.getState().setServers([entry("a", 1), entry("c", 1)]);
    store.getState().selectServer(entry("a", 1));
    store.getState().setServerDetails({ onlineNumber: 7 });
    enter();
    store.getState().updateServerPing("a", -1);
    expect(store.getState().selectedServer).toEqual(entry("a", -1));
    expect(store.getState().selectedServerDetails).toEqual({ onlineNumber: 7 });
  });

  it("a sign-in belongs to its server: selecting another one signs out, the same one does not", () => {
    const store = createServerStore();
    store.getState().selectServer(entry("a", 1));
    useAppStore.getState().setAuth("a@b.c", "tok", "1");
    store.getState().selectServer(entry("a", -1));
    expect(useAppStore.getState().loginToken).toBe("tok");
    store.getState().selectServer({ ...entry("a"), ip: "http://elsewhere" });
    expect(useAppStore.getState()).toMatchObject({ isLoggedIn: false, loginToken: "", userId: "" });
  });
});

describe("CredentialStore and the secret store", () => {
  it("keeps only the e-mail in local storage and the password in the secret store", async () => {
    const bridge = installFakeBridge();
    const secrets = new Map<string, string>();
    bridge.script("store_server_password", ({ serverId, password }) => (secrets.set(serverId, password), null));
    bridge.script("read_server_password", ({ serverId }) => secrets.get(serverId) ?? null);
    const store = createCredentialStore();
    await store.getState().saveCredentials("S1", "me@x.y", "hunter2");
    expect(bridge.callsOf("store_server_password")).toEqual([{ serverId: "S1", password: "hunter2" }]);
    expect(stored(STORAGE_KEYS.credentials)).toEqual({ state: { credentials: { S1: { email: "me@x.y" } } }, version: 1 });
    expect(localStorage.getItem(STORAGE_KEYS.credentials)).not.toContain("hunter2");
    expect(await store.getState().getCredentials("S1")).toEqual({ email: "me@x.y", password: "hunter2" });
    expect(await store.getState().getCredentials("S2")).toBeNull();
    expect(await store.getState().getCredentials("__proto__")).toBeNull();
  });

  it.each([
    ["refuses", "store_server_password is not available yet"],
    ["is locked", "Cannot unlock the secret store"],
  ])("when the secret store %s, the e-mail is still saved and the password nowhere", async (_name, refusal) => {
    const bridge = installFakeBridge();
    bridge.refuse("store_server_password", refusal);
    bridge.refuse("read_server_password", refusal);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const store = createCredentialStore();
    await store.getState().saveCredentials("S1", "me@x.y", "hunter2");
    expect(stored(STORAGE_KEYS.credentials).state.credentials).toEqual({ S1: { email: "me@x.y" } });
    expect(await store.getState().getCredentials("S1")).toEqual({ email: "me@x.y", password: "" });
    expect(JSON.stringify(warn.mock.calls)).not.toContain("hunter2");
  });

  it("moves an older clear-text password to the secret store and drops it from local storage", async () => {
    put(STORAGE_KEYS.credentials, { state: { credentials: { S1: { email: "old@x.y", password: "pw1" }, S2: { email: "e2" } } }, version: 1 });
    const bridge = installFakeBridge();
    const gate = bridge.hold("store_server_password");
    const store = createCredentialStore();
    // Until the secret store has it, the entry works as before.
    expect(await store.getState().getCredentials("S1")).toEqual({ email: "old@x.y", password: "pw1" });
    expect(stored(STORAGE_KEYS.credentials).state.credentials.S1.password).toBe("pw1");
    expect(bridge.callsOf("store_server_password")).toEqual([{ serverId: "S1", password: "pw1" }]);
    gate.resolve(null);
    await store.passwordsMoved;
    expect(stored(STORAGE_KEYS.credentials).state.credentials).toEqual({ S1: { email: "old@x.y" }, S2: { email: "e2" } });
  });

  it("keeps an older clear-text password where it is when the secret store refuses it", async () => {
    put(STORAGE_KEYS.credentials, { state: { credentials: { S1: { email: "old@x.y", password: "pw1" } } }, version: 1 });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const secrets: SecretStore = { store: () => Promise.reject("locked"), read: () => Promise.resolve(null) };
    const store = createCredentialStore(secrets);
    await store.passwordsMoved;
    expect(stored(STORAGE_KEYS.credentials).state.credentials.S1.password).toBe("pw1");
    expect(await store.getState().getCredentials("S1")).toEqual({ email: "old@x.y", password: "pw1" });
  });

  it("does not restore another version; the next sign-in writes version 1", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    put(STORAGE_KEYS.credentials, { state: { credentials: { S1: { email: "old@x.y" } } }, version: 0 });
    const secrets: SecretStore = { store: () => Promise.resolve(null), read: () => Promise.resolve(null) };
    const store = createCredentialStore(secrets);
    expect(await store.getState().getCredentials("S1")).toBeNull();
    expect(error).toHaveBeenCalled();
    await store.getState().saveCredentials("S1", "new@x.y", "pw");
    expect(stored(STORAGE_KEYS.credentials)).toEqual({ state: { credentials: { S1: { email: "new@x.y" } } }, version: 1 });
    await flushPromises();
  });
});
