import { act, render } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { PROJECT_SITE_URL } from "../../lib/config";
import { launchGame } from "../../lib/native";
import { useAppStore } from "../../stores/appStore";
import { useServerStore } from "../../stores/serverStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { flushPromises, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { resetAllStores } from "../../test/stores";
import { launcherActivity, pagePresence } from "./presence";
import { PresenceUpdater } from "./PresenceUpdater";

const SERVER = { id: "s1", name: "Velvet Motors", ip: "http://127.0.0.1:1", category: "Race" };
const PRESENCE_COMMANDS = ["discord_rpc_init", "discord_rpc_update", "discord_rpc_stop"];

let bridge: FakeBridge;

beforeEach(() => {
  resetAllStores();
  bridge = installFakeBridge();
  for (const cmd of PRESENCE_COMMANDS) bridge.answer(cmd, null);
});

const presenceCalls = () => bridge.commandNames().filter((c) => PRESENCE_COMMANDS.includes(c));
const settle = () => act(() => flushPromises(10));
const change = async (fn: () => void) => {
  act(fn);
  await settle();
};

async function start() {
  render(<PresenceUpdater />);
  await settle();
}

describe("the launcher activity", () => {
  it.each([
    ["signed in, on the settings page", { page: "settings", isLoggedIn: true, selectedServer: SERVER, version: "1.4.0" },
      { details: "Ready to race", state: "Sorvel Launcher 1.4.0", smallImage: "screen_settings", smallText: "In settings" }],
    ["signed out with a server", { page: "main", isLoggedIn: false, selectedServer: SERVER, version: "1.4.0" },
      { details: "Velvet Motors", state: "Sorvel Launcher 1.4.0", smallImage: "official", smallText: "At main screen" }],
    ["signed out, no server, version unknown", { page: "register", isLoggedIn: false, selectedServer: null, version: null },
      { details: "Selecting server", state: "Sorvel Launcher", smallImage: "screen_register", smallText: "Registering" }],
    ["the splash", { page: "splash", isLoggedIn: false, selectedServer: null, version: "1.4.0" },
      { details: "Selecting server", state: "Sorvel Launcher 1.4.0", smallImage: "official", smallText: "At main screen" }],
  ] as const)("%s", (_name, inputs, expected) => {
    expect(launcherActivity(inputs)).toEqual({
      ...expected,
      largeImage: "nfsw",
      largeText: "Launcher",
      button1Label: "Project Site",
      button1Url: PROJECT_SITE_URL,
    });
  });

  it.each([
    ["main", "official", "At main screen"],
    ["settings", "screen_settings", "In settings"],
    ["register", "screen_register", "Registering"],
    ["debug", "screen_settings", "Debug screen"],
    ["servers", "official", "Browsing servers"],
    ["splash", "official", "At main screen"],
    ["constructor", "official", "At main screen"],
  ])("page %s shows %s / %s", (page, image, text) => {
    expect(pagePresence(page)).toEqual({ image, text });
  });
});

describe("PresenceUpdater", () => {
  it("connects at start and sends the first presence with the next change", async () => {
    // The connection takes a while (the version is read long before it answers).
    const connecting = bridge.hold("discord_rpc_init");
    await start();
    await act(async () => connecting.resolve(null));
    await settle();
    expect(presenceCalls()).toEqual(["discord_rpc_init"]);
    await change(() => useAppStore.getState().setPage("main"));
    expect(presenceCalls()).toEqual(["discord_rpc_init", "discord_rpc_update"]);
    expect(bridge.callsOf("discord_rpc_update")[0]).toEqual(
      launcherActivity({ page: "main", isLoggedIn: false, selectedServer: null, version: "1.4.0" }),
    );
    await change(() => useServerStore.getState().selectServer(SERVER));
    await change(() => useAppStore.getState().setAuth("a@b.c", "token", "7"));
    expect(bridge.callsOf("discord_rpc_update").map((a) => a.details)).toEqual(["Selecting server", "Velvet Motors", "Ready to race"]);
  });

  it("an unreadable version leaves the number out", async () => {
    bridge.refuse("plugin:app|version", "no version");
    await start();
    await change(() => useAppStore.getState().setPage("main"));
    expect(bridge.callsOf("discord_rpc_update")[0].state).toBe("Sorvel Launcher");
  });

  it("stays silent during a game run and reconnects to its own application after it", async () => {
    await start();
    await change(() => useAppStore.getState().setPage("main"));
    bridge.calls.length = 0;
    await change(() => useAppStore.getState().setGameStatus("launching"));
    await change(() => useAppStore.getState().setGameStatus("running"));
    await change(() => useServerStore.getState().selectServer(SERVER));
    expect(presenceCalls()).toEqual([]);
    await change(() => useAppStore.getState().setGameStatus("idle"));
    expect(presenceCalls()).toEqual(["discord_rpc_init", "discord_rpc_update"]);
  });

  it("sends nothing when no Discord client answered the connection", async () => {
    bridge.refuse("discord_rpc_init", "connect failed after 3 attempts: Couldn't connect to the Discord IPC socket");
    await start();
    await change(() => useAppStore.getState().setPage("main"));
    await change(() => useAppStore.getState().setPage("settings"));
    expect(presenceCalls()).toEqual(["discord_rpc_init"]);
  });

  it("with presence off from the start, never talks to Discord, also not for a game run", async () => {
    useSettingsStore.getState().setSettings({ disableRPC: true });
    bridge.answer("launch_game", null);
    await start();
    await change(() => useAppStore.getState().setPage("main"));
    await change(() => useAppStore.getState().setGameStatus("launching"));
    await act(async () => {
      await launchGame("/games/world", "s1", "Velvet Motors", SERVER.ip, "token", "7", null);
    });
    await settle();
    // The launch itself shows the in-game presence: it is cleared at once, and again when the run ends.
    expect(presenceCalls()).toEqual(["discord_rpc_stop"]);
    await change(() => useAppStore.getState().setGameStatus("running"));
    await change(() => useAppStore.getState().setGameStatus("idle"));
    expect(presenceCalls().filter((c) => c !== "discord_rpc_stop")).toEqual([]);
    expect(presenceCalls().at(-1)).toBe("discord_rpc_stop");
  });

  it("turning presence off clears it and sends no more; turning it on again shows it at once", async () => {
    await start();
    await change(() => useAppStore.getState().setPage("main"));
    bridge.calls.length = 0;
    await change(() => useSettingsStore.getState().setSettings({ disableRPC: true }));
    await change(() => useAppStore.getState().setPage("settings"));
    expect(presenceCalls()).toEqual(["discord_rpc_stop"]);
    bridge.calls.length = 0;
    await change(() => useSettingsStore.getState().setSettings({ disableRPC: false }));
    expect(presenceCalls()).toEqual(["discord_rpc_init", "discord_rpc_update"]);
    expect(bridge.callsOf("discord_rpc_update")[0].smallText).toBe("In settings");
  });

  it("turned off during a run, the in-game presence is cleared and not brought back", async () => {
    await start();
    await change(() => useAppStore.getState().setPage("main"));
    await change(() => useAppStore.getState().setGameStatus("running"));
    bridge.calls.length = 0;
    await change(() => useSettingsStore.getState().setSettings({ disableRPC: true }));
    await change(() => useAppStore.getState().setGameStatus("idle"));
    expect(presenceCalls().every((c) => c === "discord_rpc_stop")).toBe(true);
    expect(presenceCalls().length).toBeGreaterThan(0);
  });
});
