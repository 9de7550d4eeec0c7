import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { URLS } from "../lib/native";
import type { ServerEntry } from "../lib/types";
import { useAppStore, type DownloadProgress } from "../stores/appStore";
import { STORAGE_KEYS } from "../stores/persistence";
import { usePlaytimeStore } from "../stores/playtimeStore";
import { useServerStore } from "../stores/serverStore";
import { useSettingsStore } from "../stores/settingsStore";
import { flushPromises, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { resetAllStores } from "../test/stores";
import { setGameExitAcknowledger } from "./nativeEvents";
import { onSignInCardError } from "./signInCard";
import { GAME_RUNNING_WAIT_MS, installGameExitAcknowledgement, resetPlayFlow, startPlay, TEXTS, usePlayStore } from "./playFlow";

const SERVER: ServerEntry = { id: "srv-1", name: "Night Racers", ip: "http://127.0.0.1:9/nr", category: "Race", discordAppId: "111111111111111111" };
const FOLDER = "/games/world";

let bridge: FakeBridge;
let progress: Pick<DownloadProgress, "status" | "fileName">[];

beforeEach(() => {
  vi.useFakeTimers();
  resetAllStores();
  resetPlayFlow();
  bridge = installFakeBridge();
  bridge.answer("grant_folder_permissions", null);
  bridge.answer("fetch_mod_info", null);
  bridge.answer("launch_game", null);
  bridge.answer("check_process_running", true);
  bridge.answer("download_ruzevu_modules", null);
  bridge.answer("download_mods", null);
  useServerStore.setState({ servers: [SERVER], selectedServer: SERVER, selectedServerDetails: { discordApplicationID: "222222222222222222" } });
  useSettingsStore.getState().setSettings({ installationDirectory: FOLDER });
  useAppStore.getState().setAuth("racer@example.com", "token-1", "42");
  progress = [];
  const seen = useAppStore.subscribe((s, before) => {
    if (s.downloadProgress !== before.downloadProgress) progress.push({ status: s.downloadProgress.status, fileName: s.downloadProgress.fileName });
  });
  unsubscribers.push(seen);
});

const unsubscribers: (() => void)[] = [];
afterEach(() => {
  unsubscribers.splice(0).forEach((u) => u());
  setGameExitAcknowledger(null);
});

const app = () => useAppStore.getState();
const message = () => usePlayStore.getState().message?.text;
const seconds = () => usePlaytimeStore.getState().getSeconds(SERVER.id);
const settle = () => vi.advanceTimersByTimeAsync(0);
const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);

/** Presses PLAY and lets the run go as far as it goes by itself. */
async function press() {
  void startPlay();
  await settle();
  await flushPromises(10);
}

/** PLAY, then "game-running": the game runs. */
async function toRunning() {
  await press();
  expect(app().gameStatus).toBe("launching");
  bridge.emit("game-running", null);
  expect(app().gameStatus).toBe("running");
}

describe("the PLAY run", () => {
  it("prepares, launches with the nine arguments, runs, and on the exit records the time and signs out", async () => {
    await toRunning();
    expect(bridge.commandNames()).toEqual(["clean_mods", "grant_folder_permissions", "fetch_mod_info", "launch_game"]);
    expect(bridge.callsOf("clean_mods")[0]).toEqual({ gamePath: FOLDER });
    expect(bridge.callsOf("grant_folder_permissions")[0]).toEqual({ path: FOLDER });
    expect(bridge.callsOf("fetch_mod_info")[0]).toEqual({ serverIp: SERVER.ip });
    expect(bridge.callsOf("launch_game")).toEqual([
      {
        gamePath: FOLDER,
        serverId: SERVER.id,
        serverName: SERVER.name,
        serverIp: SERVER.ip,
        loginToken: "token-1",
        userId: "42",
        discordAppId: "222222222222222222",
        closeOnExit: false,
        disableProxy: false,
      },
    ]);
    expect(progress).toEqual([
      { status: "verifying", fileName: TEXTS.preparing },
      { status: "idle", fileName: TEXTS.preparing },
    ]);
    expect(app().isGameRunning).toBe(true);

    await advance(65_400);
    expect(app().isLoggedIn).toBe(true);
    bridge.emit("game-exited", 0);
    expect(seconds()).toBe(65);
    expect(app().gameStatus).toBe("idle");
    expect(app().isLoggedIn).toBe(false);
    expect(app().loginToken).toBe("");
    await flushPromises(10);
    expect(bridge.listenerCount("game-exited")).toBe(0);
    expect(bridge.listenerCount("game-crashed")).toBe(0);
    expect(bridge.listenerCount("game-running")).toBe(0);
    expect(message()).toBeUndefined();
  });

  it.each([
    ["the details' id", { discordApplicationID: "333333333333333333" }, SERVER.discordAppId, "333333333333333333"],
    ["the entry's id when the details have none", { discordApplicationID: "" }, SERVER.discordAppId, SERVER.discordAppId],
    ["null when neither has one", null, undefined, null],
  ])("sends %s as the Discord application id", async (_what, details, entryId, sent) => {
    const server = { ...SERVER, discordAppId: entryId };
    useServerStore.setState({ selectedServer: server, selectedServerDetails: details });
    useSettingsStore.getState().setSettings({ closeOnGameExit: true, disableProxy: true });
    await press();
    expect(bridge.callsOf("launch_game")[0]).toMatchObject({ discordAppId: sent, closeOnExit: true, disableProxy: true });
  });

  it("installs the server's modules and then its mods when the mod information names both", async () => {
    bridge.answer("fetch_mod_info", { base_path: "http://127.0.0.1:9/mods", server_id: "NightRacers", features: [] });
    await press();
    expect(bridge.commandNames()).toEqual([
      "clean_mods",
      "grant_folder_permissions",
      "fetch_mod_info",
      "download_ruzevu_modules",
      "download_mods",
      "launch_game",
    ]);
    expect(bridge.callsOf("download_ruzevu_modules")[0]).toEqual({ gamePath: FOLDER, ruzevuCdn: URLS.RUZEVU_CDN });
    expect(bridge.callsOf("download_mods")[0]).toEqual({ basePath: "http://127.0.0.1:9/mods", serverId: "NightRacers", gamePath: FOLDER });
    expect(progress.map((p) => `${p.status} ${p.fileName}`)).toEqual([
      `verifying ${TEXTS.preparing}`,
      `downloading ${TEXTS.modules}`,
      `downloading ${TEXTS.mods}`,
      `idle ${TEXTS.mods}`,
    ]);
  });

  it.each<[string, (b: FakeBridge) => void]>([
    ["mod information without a base path", (b) => b.answer("fetch_mod_info", { base_path: null, server_id: "x" })],
    ["an empty server id", (b) => b.answer("fetch_mod_info", { base_path: "http://m", server_id: "" })],
    ["the client's error text in place of mod information", (b) => b.answer("fetch_mod_info", "could not build the client")],
    ["a failed request", (b) => b.refuse("fetch_mod_info", "timed out")],
  ])("skips the mods for %s, and the progress still returns to idle", async (_what, setup) => {
    setup(bridge);
    await press();
    expect(bridge.callsOf("download_ruzevu_modules")).toHaveLength(0);
    expect(bridge.callsOf("launch_game")).toHaveLength(1);
    expect(progress.map((p) => p.status)).toEqual(["verifying", "idle"]);
  });

  it("ignores failures of the clean-up, the permissions and the mod information", async () => {
    bridge.refuse("clean_mods", "no");
    bridge.refuse("grant_folder_permissions", "Cannot determine current user");
    bridge.refuse("fetch_mod_info", "down");
    await press();
    expect(app().gameStatus).toBe("launching");
    expect(message()).toBeUndefined();
  });

  it("a failed module download ends the run before the launch, in an error state the page shows", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.answer("fetch_mod_info", { base_path: "http://m", server_id: "s" });
    bridge.refuse("download_ruzevu_modules", "modules.json returned HTTP 503");
    await press();
    expect(bridge.callsOf("launch_game")).toHaveLength(0);
    expect(bridge.callsOf("download_mods")).toHaveLength(0);
    expect(message()).toBe("modules.json returned HTTP 503");
    expect(app().gameStatus).toBe("idle");
    expect(app().downloadProgress).toMatchObject({ status: "error", fileName: "modules.json returned HTTP 503" });
    expect(usePlayStore.getState().preparing).toBe(false);
    expect(app().isLoggedIn).toBe(true);
    expect(error).toHaveBeenCalledWith("Failed to launch game:", "modules.json returned HTTP 503");
  });

  it("a failing mod download shows its text the same way", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.answer("fetch_mod_info", { base_path: "http://m", server_id: "s" });
    bridge.refuse("download_mods", "Failed to parse index.json: expected value");
    await press();
    expect(message()).toBe("Failed to parse index.json: expected value");
    expect(app().downloadProgress.status).toBe("error");
    expect(bridge.callsOf("launch_game")).toHaveLength(0);
  });

  it.each([
    ["an empty token", "", "42"],
    ["the user id undefined", "token-1", "undefined"],
  ])("with %s signs out and ends with the invalid-session text", async (_what, token, userId) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    useAppStore.setState({ loginToken: token, userId });
    await press();
    expect(bridge.callsOf("launch_game")).toHaveLength(0);
    expect(message()).toBe(TEXTS.invalidSession);
    expect(app().isLoggedIn).toBe(false);
    expect(app().gameStatus).toBe("idle");
  });

  it("sends the user id 0 for a sign-in without one", async () => {
    useAppStore.setState({ userId: "" });
    await press();
    expect(bridge.callsOf("launch_game")[0]).toMatchObject({ userId: "0" });
  });

  it("a refused launch shows the native text and goes back to idle", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.refuse("launch_game", "Game executable not found: /games/world/nfsw.exe");
    await press();
    expect(message()).toBe("Game executable not found: /games/world/nfsw.exe");
    expect(app().gameStatus).toBe("idle");
    await flushPromises(10);
    expect(bridge.listenerCount("game-exited")).toBe(0);
  });

  it("does nothing without a selected server or a game folder", async () => {
    useServerStore.setState({ selectedServer: null });
    await press();
    useServerStore.setState({ selectedServer: SERVER });
    useSettingsStore.getState().setSettings({ installationDirectory: "" });
    await press();
    expect(bridge.commandNames()).toEqual([]);
    expect(progress).toEqual([]);
  });

  it("refuses a second PLAY while the first is being prepared, and while the game launches", async () => {
    const gate = bridge.hold("grant_folder_permissions");
    await press();
    expect(usePlayStore.getState().preparing).toBe(true);
    expect(app().gameStatus).toBe("idle");
    await press();
    expect(bridge.callsOf("clean_mods")).toHaveLength(1);
    gate.resolve(null);
    await settle();
    await flushPromises(10);
    expect(app().gameStatus).toBe("launching");
    await press();
    expect(bridge.callsOf("clean_mods")).toHaveLength(1);
    expect(bridge.callsOf("launch_game")).toHaveLength(1);
  });
});

describe("waiting for the game to reach its server", () => {
  it("gives up after 180 s; the game's later end changes nothing", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await press();
    await advance(GAME_RUNNING_WAIT_MS - 1);
    expect(app().gameStatus).toBe("launching");
    await advance(1);
    expect(app().gameStatus).toBe("idle");
    expect(message()).toBe(TEXTS.timedOut);
    await flushPromises(10);
    expect(bridge.listenerCount("game-exited")).toBe(0);
    bridge.emit("game-exited", 0);
    expect(app().isLoggedIn).toBe(true);
    expect(seconds()).toBe(0);
  });

  it.each([
    ["a clean end", [["game-exited", 0]], TEXTS.endedEarly],
    ["a crash", [["game-crashed", 3], ["game-exited", 3]], TEXTS.crashedEarly(3)],
  ] as const)("a game that ends before it gets there (%s) ends the wait at once", async (_what, events, text) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await press();
    await advance(5_000);
    for (const [event, code] of events) bridge.emit(event, code);
    expect(app().gameStatus).toBe("idle");
    expect(message()).toBe(text);
    expect(app().isLoggedIn).toBe(true);
    expect(seconds()).toBe(0);
    await advance(GAME_RUNNING_WAIT_MS);
    expect(message()).toBe(text);
  });

  it("an end that comes before the launch has answered is not missed", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const gate = bridge.hold("launch_game");
    await press();
    expect(app().gameStatus).toBe("launching");
    bridge.emit("game-exited", 0);
    expect(app().gameStatus).toBe("launching");
    gate.resolve(null);
    await settle();
    await flushPromises(10);
    expect(app().gameStatus).toBe("idle");
    expect(message()).toBe(TEXTS.endedEarly);
  });

  it("without the proxy, a running game process counts as having reached the server", async () => {
    useSettingsStore.getState().setSettings({ disableProxy: true });
    const answers = [false, true];
    bridge.script("check_process_running", () => answers.shift() ?? true);
    await press();
    await advance(2_000);
    expect(app().gameStatus).toBe("launching");
    await advance(2_000);
    expect(app().gameStatus).toBe("running");
    expect(bridge.callsOf("check_process_running")[0]).toEqual({ processName: "nfsw.exe" });
    await advance(30_000);
    bridge.emit("game-exited", 0);
    expect(seconds()).toBe(30);
    expect(app().isLoggedIn).toBe(false);
  });

  it("without the proxy, the watch waits to have seen the game before it takes its absence as the end", async () => {
    useSettingsStore.getState().setSettings({ disableProxy: true });
    bridge.answer("check_process_running", false);
    await press();
    bridge.emit("game-running", null);
    expect(app().gameStatus).toBe("running");
    await advance(10_000);
    expect(app().gameStatus).toBe("running");
    bridge.answer("check_process_running", true);
    await advance(2_000);
    bridge.answer("check_process_running", false);
    await advance(2_000);
    expect(app().gameStatus).toBe("idle");
  });
});

describe("the end of a game", () => {
  it("a crash adds the time once, shows the crash text, goes idle after 600 ms and signs out 300 ms later", async () => {
    await toRunning();
    await advance(12_000);
    bridge.emit("game-crashed", 1);
    expect(seconds()).toBe(12);
    expect(message()).toBe(TEXTS.crashed);
    await advance(599);
    expect(app().gameStatus).toBe("running");
    await advance(1);
    expect(app().gameStatus).toBe("idle");
    await advance(299);
    expect(app().isLoggedIn).toBe(true);
    await advance(1);
    expect(app().isLoggedIn).toBe(false);
    bridge.emit("game-exited", 1);
    expect(seconds()).toBe(12);
    expect(app().gameStatus).toBe("idle");
  });

  it("a game of less than a second adds nothing", async () => {
    await toRunning();
    await advance(999);
    bridge.emit("game-exited", 0);
    expect(seconds()).toBe(0);
    expect(usePlaytimeStore.getState().playtime).toEqual({});
  });

  it("the play time is stored before the exit is acknowledged to the native side", async () => {
    installGameExitAcknowledgement();
    useSettingsStore.getState().setSettings({ closeOnGameExit: true });
    const stored: unknown[] = [];
    bridge.script("game_exit_handled", () => {
      stored.push(JSON.parse(localStorage.getItem(STORAGE_KEYS.playtime) ?? "null"));
      return null;
    });
    await toRunning();
    await advance(7_000);
    bridge.emit("game-exited", 0);
    expect(bridge.callsOf("game_exit_handled")).toHaveLength(0);
    await flushPromises();
    expect(bridge.callsOf("game_exit_handled")).toEqual([{}]);
    expect(stored).toEqual([{ state: { playtime: { [SERVER.id]: 7 } }, version: 0 }]);
  });

  it("a launcher without the acknowledgement command is fine", async () => {
    installGameExitAcknowledgement();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await toRunning();
    bridge.emit("game-exited", 0);
    await flushPromises();
    expect(bridge.callsOf("game_exit_handled")).toHaveLength(1);
    expect(error).not.toHaveBeenCalled();
  });
});

describe("the process watch", () => {
  it("every 2 s while running; a vanished game cleans the mods and goes idle, the sign-out waits for the exit", async () => {
    await toRunning();
    await advance(1_999);
    expect(bridge.callsOf("check_process_running")).toHaveLength(0);
    await advance(1);
    expect(bridge.callsOf("check_process_running")).toEqual([{ processName: "nfsw.exe" }]);
    await advance(4_000);
    expect(bridge.callsOf("check_process_running")).toHaveLength(3);
    bridge.answer("check_process_running", false);
    const cleans = bridge.callsOf("clean_mods").length;
    await advance(2_000);
    expect(bridge.callsOf("clean_mods")).toHaveLength(cleans + 1);
    expect(app().gameStatus).toBe("idle");
    expect(app().isLoggedIn).toBe(true);
    await advance(10_000);
    expect(bridge.callsOf("check_process_running")).toHaveLength(4);
    bridge.emit("game-exited", 0);
    expect(app().isLoggedIn).toBe(false);
    expect(seconds()).toBe(18);
  });

  it("ignores a check still under way when the status changes, skips ticks while one is pending, and survives a failing check", async () => {
    await toRunning();
    const gate = bridge.hold<boolean>("check_process_running");
    await advance(2_000);
    await advance(4_000);
    expect(gate.waiting).toBe(1);
    bridge.emit("game-exited", 0);
    gate.resolve(false);
    await flushPromises(10);
    const cleans = bridge.callsOf("clean_mods").length;
    expect(cleans).toBe(1);

    resetPlayFlow();
    useAppStore.getState().setAuth("racer@example.com", "token-2", "42");
    await toRunning();
    bridge.refuse("check_process_running", "snapshot failed");
    await advance(6_000);
    expect(app().gameStatus).toBe("running");
  });

  it("a new PLAY after the watch saw the game go counts the old game's time to then, once", async () => {
    await toRunning();
    await advance(20_000);
    bridge.answer("check_process_running", false);
    await advance(2_000);
    expect(app().gameStatus).toBe("idle");
    await advance(30_000);
    await press();
    expect(seconds()).toBe(22);
    expect(app().gameStatus).toBe("launching");
    bridge.emit("game-running", null);
    await advance(5_000);
    bridge.emit("game-exited", 0);
    expect(seconds()).toBe(27);
  });
});

describe("what a run leaves for the main page while another page is shown", () => {
  it("the preparation's progress lands, and a failure waits for the next sign-in card; a card on screen takes each at once", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.answer("fetch_mod_info", { base_path: "http://m", server_id: "s" });
    const modules = bridge.hold("download_ruzevu_modules");
    await press();
    bridge.emit("download-progress", {
      status: "downloading", file_name: "[RuzEvu] 1/4", current_file: 1, total_files: 4,
      downloaded_bytes: 10, total_bytes: 40, speed: 5, eta: 6, error: null,
    });
    expect(app().downloadProgress).toMatchObject({ status: "downloading", fileName: "[RuzEvu] 1/4", eta: 6 });
    modules.reject("modules.json returned HTTP 503");
    await settle();
    await flushPromises(10);

    const shown: string[] = [];
    unsubscribers.push(onSignInCardError((text) => shown.push(text)));
    expect(shown).toEqual(["modules.json returned HTTP 503"]);
    bridge.refuse("download_ruzevu_modules", "modules.json returned HTTP 503");
    await press();
    expect(shown).toEqual(["modules.json returned HTTP 503", "modules.json returned HTTP 503"]);
  });
});
