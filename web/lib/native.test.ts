import { describe, expect, it } from "vitest";
import * as native from "./native";
import { API_MAIN, RUZEVU_CDN } from "./config";
import { installFakeBridge } from "../test/fakeBridge";

describe("URLS", () => {
  it("appends the paths to the base unchanged", () => {
    expect(native.URLS.API_MAIN).toBe(API_MAIN);
    expect(native.URLS.RUZEVU_CDN).toBe(RUZEVU_CDN);
    const cases: [keyof typeof native.URLS, string][] = [
      ["serverInfo", "/GetServerInformation"],
      ["authLogin", "/User/authenticateUser"],
      ["authRegister", "/User/createUser"],
      ["authModernLogin", "/User/modernAuth"],
      ["authModernRegister", "/User/modernRegister"],
      ["recoveryPassword", "/RecoveryPassword/forgotPassword"],
    ];
    for (const [key, path] of cases) {
      const build = native.URLS[key] as (b: string) => string;
      expect(build("http://s.test:8680/soapbox-race-core/Engine.svc")).toBe(`http://s.test:8680/soapbox-race-core/Engine.svc${path}`);
      expect(build("http://s.test/")).toBe(`http://s.test/${path}`);
    }
  });
});

describe("command wrappers", () => {
  // [call, command, arguments sent]
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ["pingServer", () => native.pingServer({ ip: "http://a" }), "ping_server", { serverIp: "http://a" }],
    ["checkProcessRunning", () => native.checkProcessRunning("nfsw.exe"), "check_process_running", { processName: "nfsw.exe" }],
    ["cleanMods", () => native.cleanMods("/g"), "clean_mods", { gamePath: "/g" }],
    ["grantFolderPermissions", () => native.grantFolderPermissions("/g"), "grant_folder_permissions", { path: "/g" }],
    ["fetchModInfo", () => native.fetchModInfo("http://a"), "fetch_mod_info", { serverIp: "http://a" }],
    ["downloadRuzEvuModules", () => native.downloadRuzEvuModules("/g", "http://r"), "download_ruzevu_modules", { gamePath: "/g", ruzevuCdn: "http://r" }],
    ["downloadMods", () => native.downloadMods("http://b", "S1", "/g"), "download_mods", { basePath: "http://b", serverId: "S1", gamePath: "/g" }],
    ["downloadGame", () => native.downloadGame("http://c", "/g"), "download_game", { cdnUrl: "http://c", gamePath: "/g" }],
    ["verifyGameFiles", () => native.verifyGameFiles("http://c", "/g"), "verify_game_files", { cdnUrl: "http://c", gamePath: "/g" }],
    ["repairGameFiles", () => native.repairGameFiles("http://c", "/g", ["a/b"]), "repair_game_files", { cdnUrl: "http://c", gamePath: "/g", corruptedFiles: ["a/b"] }],
    ["removeServerMods", () => native.removeServerMods("/g"), "remove_server_mods", { gamePath: "/g" }],
    ["getGameLanguage", () => native.getGameLanguage(), "get_game_language", {}],
    ["setGameLanguage", () => native.setGameLanguage("DE"), "set_game_language", { language: "DE" }],
    ["getGameSettings", () => native.getGameSettings(), "get_game_settings", {}],
    ["getSystemInfo", () => native.getSystemInfo(), "get_system_info", {}],
    ["getHwidInfo", () => native.getHwidInfo(), "get_hwid_info", {}],
    ["discordRpcInit", () => native.discordRpcInit(), "discord_rpc_init", {}],
    ["discordRpcUpdate", () => native.discordRpcUpdate({ state: "In launcher", largeImage: "logo", button1Url: undefined }), "discord_rpc_update", { state: "In launcher", largeImage: "logo" }],
    ["fetchServerDetails", () => native.fetchServerDetails({ ip: "http://a" }), "fetch_url", { url: "http://a/GetServerInformation" }],
    ["fetchUrl", () => native.fetchUrl("http://a/x", { method: "POST", body: "{}", contentType: "application/json" }), "fetch_url", { url: "http://a/x", method: "POST", body: "{}", contentType: "application/json" }],
    ["storeServerPassword", () => native.storeServerPassword("S1", "pw"), "store_server_password", { serverId: "S1", password: "pw" }],
    ["readServerPassword", () => native.readServerPassword("S1"), "read_server_password", { serverId: "S1" }],
  ];

  it.each(cases)("%s sends its command with exactly these keys", async (_name, run, cmd, args) => {
    const bridge = installFakeBridge();
    bridge.script(cmd, () => (cmd === "fetch_url" ? { status: 200, body: "{}" } : null));
    await run();
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it("passes a command's refusal through unchanged", async () => {
    const bridge = installFakeBridge();
    bridge.refuse("download_game", "[Core] index.xml: timed out");
    await expect(native.downloadGame("http://c", "/g")).rejects.toBe("[Core] index.xml: timed out");
  });

  it("launchGame sends texts, null for an empty Discord id and false for absent flags", async () => {
    const bridge = installFakeBridge();
    bridge.answer("launch_game", null);
    await native.launchGame("/g", "S1", "Server", "http://a", "tok", 42, "", undefined, undefined);
    await native.launchGame("/g", "S1", "Server", "http://a", "tok", "7", "123456789012345678", true, true);
    expect(bridge.callsOf("launch_game")).toEqual([
      { gamePath: "/g", serverId: "S1", serverName: "Server", serverIp: "http://a", loginToken: "tok", userId: "42", discordAppId: null, closeOnExit: false, disableProxy: false },
      { gamePath: "/g", serverId: "S1", serverName: "Server", serverIp: "http://a", loginToken: "tok", userId: "7", discordAppId: "123456789012345678", closeOnExit: true, disableProxy: true },
    ]);
  });

  it("pingServer gives 1 only for a success", async () => {
    const bridge = installFakeBridge();
    bridge.answer("ping_server", 1);
    expect(await native.pingServer({ ip: "a" })).toBe(1);
    bridge.answer("ping_server", -1);
    expect(await native.pingServer({ ip: "a" })).toBe(-1);
  });
});

describe("fetchJson", () => {
  it.each([
    [200, '{"onlineNumber":3}', { ok: { onlineNumber: 3 } }],
    [399, "[1]", { ok: [1] }],
    [400, "{}", { err: "HTTP 400" }],
    [503, "not json", { err: "HTTP 503" }],
  ])("status %i with body %s", async (status, body, want) => {
    const bridge = installFakeBridge();
    bridge.answer("fetch_url", { status, body });
    const got = await native.fetchJson("http://a").then(
      (ok) => ({ ok }),
      (e: Error) => ({ err: e.message }),
    );
    expect(got).toEqual(want);
    expect(bridge.callsOf("fetch_url")).toEqual([{ url: "http://a" }]);
  });

  it("rejects with the parser's error for a body that is not JSON", async () => {
    installFakeBridge().answer("fetch_url", { status: 200, body: "<html>" });
    await expect(native.fetchJson("http://a")).rejects.toBeInstanceOf(SyntaxError);
  });
});

describe("lists", () => {
  it("fetchServerList maps each element, with Uncategorized for an empty category", async () => {
    const bridge = installFakeBridge();
    bridge.answer(
      "fetch_server_list",
      JSON.stringify([
        { id: "pruv", name: "Pruv", ip_address: "http://p", category: "Race", banner_url: "b", icon_url: "i", number_of_registered: 9, is_special: true, discord_presence_key: "123", country: "DE", extra: 1 },
        { id: "x", name: "X", ip_address: "http://x", category: "" },
        { id: "y", name: "Y", ip_address: "http://y", category: null },
      ]),
    );
    const list = await native.fetchServerList();
    expect(list[0]).toEqual({ id: "pruv", name: "Pruv", ip: "http://p", category: "Race", bannerUrl: "b", iconUrl: "i", registeredCount: 9, isOfficial: true, discordAppId: "123", country: "DE" });
    expect(list.map((s) => s.category)).toEqual(["Race", "Uncategorized", "Uncategorized"]);
    expect(bridge.callsOf("fetch_server_list")).toEqual([{ apiUrl: API_MAIN }]);
  });

  it("fetchServerList rejects an answer that is not JSON", async () => {
    installFakeBridge().answer("fetch_server_list", "<html>502</html>");
    await expect(native.fetchServerList()).rejects.toBeInstanceOf(SyntaxError);
  });

  it.each([
    ['[{"name":"Main","url":"http://cdn"}]', [{ name: "Main", url: "http://cdn" }]],
    ["not json", []],
    ['{"a":1}', []],
  ])("fetchCDNListRaw(%s)", async (body, want) => {
    installFakeBridge().answer("fetch_cdn_list", body);
    expect(await native.fetchCDNListRaw()).toEqual(want);
  });

  it("fetchCDNListRaw passes a command error on", async () => {
    installFakeBridge().refuse("fetch_cdn_list", "Failed to fetch CDN list: refused");
    await expect(native.fetchCDNListRaw()).rejects.toBe("Failed to fetch CDN list: refused");
  });
});

describe("game folder", () => {
  it.each([
    ["/games/world", "/games/world/nfsw.exe"],
    ["/games/world/", "/games/world/nfsw.exe"],
  ])("validateGameFolder(%s) asks for %s", async (dir, path) => {
    const bridge = installFakeBridge();
    bridge.answer("check_file_exists", true);
    expect(await native.validateGameFolder(dir)).toBe(true);
    expect(bridge.callsOf("check_file_exists")).toEqual([{ path }]);
  });

  it("pickGameFolder resolves with null when the dialog is cancelled", async () => {
    const bridge = installFakeBridge();
    bridge.answer("plugin:dialog|open", null);
    expect(await native.pickGameFolder()).toBeNull();
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([{ options: { directory: true, multiple: false, title: "Select game folder" } }]);
  });

  it("pickGameFolder opens in the folder given, and takes the one chosen", async () => {
    const bridge = installFakeBridge();
    bridge.answer("plugin:dialog|open", "/games/other");
    expect(await native.pickGameFolder("/games/world")).toBe("/games/other");
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([
      { options: { directory: true, multiple: false, title: "Select game folder", defaultPath: "/games/world" } },
    ]);
  });
});
