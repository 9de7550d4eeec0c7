import { beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_CDN, FORMER_DEFAULT_CDN } from "../lib/config";
import { createPlaytimeStore } from "./playtimeStore";
import { createServerStore } from "./serverStore";
import { createSettingsStore, defaultSettings } from "./settingsStore";
import { STORAGE_KEYS } from "./persistence";

const stored = (key: string) => {
  const text = localStorage.getItem(key);
  return text === null ? null : JSON.parse(text);
};
const put = (key: string, value: unknown) => localStorage.setItem(key, typeof value === "string" ? value : JSON.stringify(value));

beforeEach(() => localStorage.clear());

describe("settings persistence", () => {
  it("a first start shows the defaults and writes nothing until the first change", () => {
    const store = createSettingsStore();
    expect(store.getState().settings).toEqual(defaultSettings());
    expect(localStorage.length).toBe(0);
    store.getState().setSettings({ disableSlideshow: true });
    expect(stored(STORAGE_KEYS.settings)).toEqual({ state: { settings: { ...defaultSettings(), disableSlideshow: true } }, version: 1 });
    expect(Object.keys(stored(STORAGE_KEYS.settings))).toEqual(["state", "version"]);
  });

  it("restores a stored record, keeps unknown keys and gives missing keys their defaults", () => {
    put(STORAGE_KEYS.settings, {
      state: { settings: { installationDirectory: "/games/world", ignoreUpdateVersion: "1.5.0", firewallStatus: { ok: true } } },
      version: 1,
    });
    const store = createSettingsStore();
    const s = store.getState().settings;
    expect(s.installationDirectory).toBe("/games/world");
    expect(s.selectedCDN).toBe(DEFAULT_CDN);
    expect(s.language).toBe("EN");
    expect(s.disableSlideshow).toBe(false);
    store.getState().setSettings({ insider: true });
    const written = stored(STORAGE_KEYS.settings).state.settings;
    expect(written.ignoreUpdateVersion).toBe("1.5.0");
    expect(written.firewallStatus).toEqual({ ok: true });
    expect(written.insider).toBe(true);
  });

  it.each([
    ["version 0 with the former CDN", 0, FORMER_DEFAULT_CDN, DEFAULT_CDN],
    ["version 0 with another CDN", 0, "http://mine", "http://mine"],
    ["version 2", 2, FORMER_DEFAULT_CDN, FORMER_DEFAULT_CDN],
  ])("%s is migrated and rewritten at once as version 1", (_name, version, cdn, want) => {
    put(STORAGE_KEYS.settings, { state: { settings: { ...defaultSettings(), selectedCDN: cdn } }, version });
    const store = createSettingsStore();
    expect(store.getState().settings.selectedCDN).toBe(want);
    const after = stored(STORAGE_KEYS.settings);
    expect(after.version).toBe(1);
    expect(after.state.settings.selectedCDN).toBe(want);
  });

  it("takes a state without a numeric version unchanged", () => {
    put(STORAGE_KEYS.settings, { state: { settings: { language: "DE" } }, version: "1" });
    expect(createSettingsStore().getState().settings.language).toBe("DE");
    put(STORAGE_KEYS.settings, { state: { settings: { language: "FR" } } });
    expect(createSettingsStore().getState().settings.language).toBe("FR");
  });

  it.each([["not json {"], ['"a text"'], ["null"], ['{"state":5,"version":1}'], ['{"state":{"settings":[1]},"version":1}']])(
    "starts from the defaults when the entry is %s, and overwrites it at the next change",
    (text) => {
      put(STORAGE_KEYS.settings, text);
      const store = createSettingsStore();
      expect(store.getState().settings).toEqual(defaultSettings());
      store.getState().setSettings({ language: "DE" });
      expect(stored(STORAGE_KEYS.settings).state.settings.language).toBe("DE");
    },
  );

  it("resetSettings puts the ten defaults back", () => {
    const store = createSettingsStore();
    store.getState().setSettings({ installationDirectory: "/x", disableProxy: true, selectedCDN: "http://c" });
    store.getState().resetSettings();
    expect(store.getState().settings).toEqual(defaultSettings());
    expect(stored(STORAGE_KEYS.settings).state.settings).toEqual(defaultSettings());
  });
});

describe("a local storage that cannot be reached", () => {
  it("keeps the stores working in memory and warns at each change", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const broken = () => {
      throw new DOMException("denied", "SecurityError");
    };
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(broken);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(broken);
    const settings = createSettingsStore();
    const playtime = createPlaytimeStore();
    expect(settings.getState().settings).toEqual(defaultSettings());
    warn.mockClear();
    settings.getState().setSettings({ language: "DE" });
    playtime.getState().addSeconds("S1", 30);
    expect(settings.getState().settings.language).toBe("DE");
    expect(playtime.getState().getSeconds("S1")).toBe(30);
    expect(warn).toHaveBeenCalledTimes(2);
  });

  it("keeps working when there is no local storage at all", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(globalThis, "localStorage", "get").mockReturnValue(undefined as unknown as Storage);
    const store = createServerStore(() => false);
    store.getState().addCustomServer({ id: "custom-1", name: "Mine", ip: "http://m", category: "Custom" });
    expect(store.getState().customServers).toHaveLength(1);
    expect(warn).toHaveBeenCalled();
  });
});

describe("server persistence", () => {
  const a = { id: "a", name: "A", ip: "http://a", category: "Race" };
  const b = { id: "b", name: "B", ip: "http://b", category: "Race" };

  it("writes exactly the custom servers and the selection", () => {
    const store = createServerStore(() => false);
    store.getState().setServers([a, b]);
    store.getState().setLoading(true);
    store.getState().selectServer(a);
    store.getState().setServerDetails({ onlineNumber: 4 });
    expect(stored(STORAGE_KEYS.servers)).toEqual({ state: { customServers: [], selectedServer: a }, version: 0 });
  });

  it("restores only the custom servers and the selection from an older value", () => {
    const custom = { id: "custom-1700000000000", name: "Mine", ip: "http://m", category: "Custom" };
    put(STORAGE_KEYS.servers, {
      state: { servers: [a, b], customServers: [custom], selectedServer: b, selectedServerDetails: { onlineNumber: 1 }, isLoading: true, error: "x" },
      version: 0,
    });
    const s = createServerStore(() => false).getState();
    expect(s.customServers).toEqual([custom]);
    expect(s.selectedServer).toEqual(b);
    expect(s.servers).toEqual([]);
    expect(s.selectedServerDetails).toBeNull();
    expect(s.isLoading).toBe(false);
  });

  it("does not restore another version (no migration) and logs an error", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    put(STORAGE_KEYS.servers, { state: { customServers: [a], selectedServer: a }, version: 3 });
    const s = createServerStore(() => false).getState();
    expect(s.customServers).toEqual([]);
    expect(s.selectedServer).toBeNull();
    expect(error).toHaveBeenCalled();
    expect(stored(STORAGE_KEYS.servers).version).toBe(3);
  });
});

describe("playtime", () => {
  it("adds seconds per server id, any id included, and persists them", () => {
    const store = createPlaytimeStore();
    const { addSeconds, getSeconds } = store.getState();
    expect(getSeconds("S1")).toBe(0);
    addSeconds("S1", 90);
    addSeconds("S1", 30);
    for (const id of ["__proto__", "constructor", "toString"]) {
      expect(getSeconds(id)).toBe(0);
      addSeconds(id, 5);
      expect(store.getState().getSeconds(id)).toBe(5);
    }
    expect(store.getState().getSeconds("S1")).toBe(120);
    const again = createPlaytimeStore().getState();
    expect(again.getSeconds("S1")).toBe(120);
    expect(again.getSeconds("__proto__")).toBe(5);
    expect(stored(STORAGE_KEYS.playtime).version).toBe(0);
  });
});
