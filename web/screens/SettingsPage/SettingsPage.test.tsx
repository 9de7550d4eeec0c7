import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_CDN, WINE_DOWNLOAD_URL } from "../../lib/config";
import { resetSettingsCheck } from "../../state/settingsCheck";
import { resetSystemInfo } from "../../state/systemInfo";
import { useAppStore } from "../../stores/appStore";
import { defaultSettings, useSettingsStore } from "../../stores/settingsStore";
import { installFakeBridge, SAMPLE_SYSTEM_INFO, type FakeBridge } from "../../test/fakeBridge";
import { resetAllStores } from "../../test/stores";
import { cdnOptions, folderPlaceholder, isCloudStoragePath, isDownloadRunning, verifyProgressUpdate } from "./settingsRules";
import { SettingsPage } from "./SettingsPage";
import { FOLDER_SETTLE_MS } from "./InstallationCard";
import { LauncherApp } from "../../app/LauncherApp";

vi.mock("lottie-web/build/player/lottie_light", () => ({ default: { loadAnimation: () => ({ destroy: () => {} }) } }));

vi.mock("../GameSettingsEditor/AdvancedGameSettingsModal", () => ({
  AdvancedGameSettingsModal: ({ isOpen, onClose }: { isOpen: boolean; onClose: () => void }) =>
    isOpen ? (
      <div data-testid="game-settings-editor">
        <button onClick={onClose}>close editor</button>
      </div>
    ) : null,
}));

const GAME = "/games/world";
const OTHER_GAME = "/games/world2";
const CDN_LIST = JSON.stringify([
  { name: "Main CDN", url: DEFAULT_CDN },
  { name: "Mirror", url: "https://mirror.test/game" },
]);

let bridge: FakeBridge;
/** Folders that hold nfsw.exe. */
let games: Set<string>;

function scriptBridge(os = SAMPLE_SYSTEM_INFO.os_name) {
  bridge = installFakeBridge();
  games = new Set([GAME, OTHER_GAME]);
  bridge.answer("get_system_info", { ...SAMPLE_SYSTEM_INFO, os_name: os });
  bridge.answer("plugin:path|resolve_directory", "/home/erin");
  bridge.answer("fetch_cdn_list", CDN_LIST);
  bridge.answer("get_game_language", "EN");
  bridge.answer("get_wine_version", "wine-8.0 (Debian 8.0~repack-4)");
  bridge.script("check_file_exists", ({ path }) => games.has(path.replace(/\/nfsw\.exe$/, "")));
  bridge.answer("check_dxvk", { installed: false, version: null });
  bridge.answer("verify_game_files", []);
  bridge.answer("repair_game_files", null);
  bridge.answer("remove_server_mods", null);
  bridge.answer("set_game_language", null);
  for (const cmd of ["check_firewall_api", "check_defender_api"]) bridge.answer(cmd, null);
  for (const cmd of ["check_firewall_rules", "check_defender_exclusions"]) bridge.answer(cmd, { has_launcher: true, has_game: false });
  bridge.answer("check_folder_permissions", { launcher_ok: true, game_ok: true });
}

beforeEach(() => {
  vi.useFakeTimers();
  resetAllStores();
  resetSystemInfo();
  resetSettingsCheck();
  scriptBridge();
});

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const settings = () => useSettingsStore.getState().settings;
const folderInput = () => screen.getByLabelText("Game Directory") as HTMLInputElement;
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const toggle = (label: string) => screen.getByRole("switch", { name: label });
const verifyMessage = () => screen.queryByTestId("verify-message")?.textContent ?? null;
/** Folder commands and scans the page ran, with their folders. */
const folderCalls = () =>
  bridge.calls
    .filter((c) => ["check_file_exists", "check_dxvk", "check_defender_exclusions", "check_folder_permissions", "verify_game_files"].includes(c.cmd))
    .map((c) => `${c.cmd} ${c.args.path ?? c.args.gamePath}`);

async function open(initial: Partial<ReturnType<typeof defaultSettings>> = {}) {
  useSettingsStore.getState().setSettings(initial);
  render(<SettingsPage />);
  await settle();
  await settle();
}

async function type(text: string) {
  const input = folderInput();
  for (let i = 1; i <= text.length; i++) {
    fireEvent.change(input, { target: { value: text.slice(0, i) } });
    await settle();
  }
}

async function choose(trigger: HTMLElement, label: string) {
  fireEvent.click(trigger);
  fireEvent.mouseDown(screen.getByRole("option", { name: label }));
  await settle();
}

describe("settings page rules", () => {
  it.each([
    ["C:\\Users\\erin\\OneDrive\\Games", true],
    ["/home/erin/Google Drive/nfsw", true],
    ["/home/erin/GoogleDrive", true],
    ["D:\\DropBox\\world", true],
    ["/Users/erin/iCloud Drive/x", true],
    ["/mnt/iclouddrive", true],
    ["/home/erin/Games/NFSW", false],
    ["/home/erin/drive/one", false],
  ])("cloud storage: %s -> %s", (path, cloud) => {
    expect(isCloudStoragePath(path)).toBe(cloud);
  });

  it.each([
    ["downloading", true],
    ["extracting", true],
    ["verifying", true],
    ["idle", false],
    ["completed", false],
    ["error", false],
  ] as const)("download status %s counts as running: %s", (status, running) => {
    expect(isDownloadRunning(status)).toBe(running);
  });

  it("placeholders, CDN options and progress", () => {
    expect(folderPlaceholder(true, "/home/erin")).toBe("C:\\Games\\NFSW");
    expect(folderPlaceholder(false, "/home/erin")).toBe("/home/erin/Games/NFSW");
    expect(cdnOptions(JSON.parse(CDN_LIST).concat([{ name: "again", url: DEFAULT_CDN }, 7, { name: 1 }]))).toEqual([
      { value: "", label: "Select a CDN..." },
      { value: DEFAULT_CDN, label: "Main CDN" },
      { value: "https://mirror.test/game", label: "Mirror" },
    ]);
    expect(verifyProgressUpdate({ current_index: 3, total_files: 12, current_file: "[Game] a.dat" })).toEqual({
      percent: 25,
      file: "[Game] a.dat",
      message: "3 / 12 files",
    });
    expect(verifyProgressUpdate({ current_index: 0, total_files: 0, current_file: "Verifying..." })).toEqual({ percent: 0, file: "Verifying..." });
  });
});

describe("SettingsPage: system facts", () => {
  it("shows only the loading view until the system facts are known", async () => {
    const info = bridge.hold("get_system_info");
    render(<SettingsPage />);
    await settle();
    expect(screen.getByText("Loading system info...")).toBeTruthy();
    expect(screen.queryByText("Settings")).toBeNull();
    await act(async () => info.resolve(SAMPLE_SYSTEM_INFO));
    await settle();
    expect(screen.getByRole("heading", { name: "Settings" })).toBeTruthy();
  });

  it.each([
    ["Windows 11 Pro", true],
    ["Microsoft WINDOWS Server", true],
    ["Ubuntu 24.04", false],
    ["Debian GNU/Linux", false],
  ])("os_name %s shows the Windows panels: %s", async (os, windows) => {
    scriptBridge(os);
    await open({ installationDirectory: GAME });
    expect(screen.queryByTestId("dxvk-row") !== null).toBe(windows);
    expect(screen.queryByTestId("security-center") !== null).toBe(windows);
    expect(screen.queryByTestId("wine-row") !== null).toBe(!windows);
    expect(bridge.callsOf("check_firewall_api").length > 0).toBe(windows);
    expect(folderInput().placeholder).toBe(windows ? "C:\\Games\\NFSW" : "/home/erin/Games/NFSW");
  });

  it("a failed home-folder call treats the system as not Windows", async () => {
    scriptBridge("Windows 10");
    bridge.refuse("plugin:path|resolve_directory", "no home");
    await open();
    expect(screen.getByTestId("wine-row")).toBeTruthy();
    expect(screen.queryByTestId("security-center")).toBeNull();
    expect(folderInput().placeholder).toBe("/Games/NFSW");
  });

  it("shows the Wine version, or Unknown with the install guide", async () => {
    await open();
    expect(screen.getByTestId("wine-version").textContent).toBe("Version: wine-8.0 (Debian 8.0~repack-4)");
    expect(screen.queryByRole("button", { name: /Install Guide/ })).toBeNull();
  });

  it("without Wine offers the install guide, which opens the download page", async () => {
    bridge.refuse("get_wine_version", "Wine not installed");
    bridge.answer("plugin:opener|open_url", null);
    await open();
    expect(screen.getByTestId("wine-version").textContent).toBe("Version: Unknown");
    const guide = button(/Install Guide/);
    expect(guide.textContent).toBe("Install Guide  ");
    fireEvent.click(guide);
    expect(bridge.callsOf("plugin:opener|open_url")).toEqual([{ url: WINE_DOWNLOAD_URL }]);
  });
});

describe("SettingsPage: game language and Save", () => {
  it.each([
    ["DE", "DE", "Deutsch"],
    ["", "EN", "English"],
  ])("the game's language %j at page start leaves the setting at %s", async (answer, setting, label) => {
    bridge.answer("get_game_language", answer);
    await open();
    expect(settings().language).toBe(setting);
    expect(within(screen.getByTestId("card-game")).getByText(label)).toBeTruthy();
  });

  it("Save writes the chosen language and reads Saved! for 2 s", async () => {
    await open();
    const game = screen.getByTestId("card-game");
    await choose(within(game).getByRole("button", { name: /English/ }), "Français");
    expect(settings().language).toBe("FR");
    expect(bridge.callsOf("set_game_language")).toEqual([]);
    fireEvent.click(button(/Save/));
    await settle();
    expect(bridge.callsOf("set_game_language")).toEqual([{ language: "FR" }]);
    expect(button(/Saved!/)).toBeTruthy();
    await advance(1999);
    expect(button(/Saved!/)).toBeTruthy();
    await advance(1);
    expect(button(/^Save$/)).toBeTruthy();
  });

  it("a failed Save shows its text, not Saved!, and keeps what the user chose", async () => {
    bridge.refuse("set_game_language", "UserSettings.xml not found. Launch the game at least once first.");
    await open();
    await choose(within(screen.getByTestId("card-game")).getByRole("button", { name: /English/ }), "Polski");
    fireEvent.change(folderInput(), { target: { value: "/games/new" } });
    fireEvent.click(button(/Save/));
    await settle();
    expect(screen.getByTestId("save-error").textContent).toContain("UserSettings.xml not found. Launch the game at least once first.");
    expect(screen.queryByRole("button", { name: /Saved!/ })).toBeNull();
    expect(settings().language).toBe("PL");
    expect(folderInput().value).toBe("/games/new");
    // The next successful save clears the message.
    bridge.answer("set_game_language", null);
    fireEvent.click(button(/Save/));
    await settle();
    expect(screen.getByTestId("save-error").textContent).toBe("");
    expect(button(/Saved!/)).toBeTruthy();
  });
});

describe("SettingsPage: the game folder", () => {
  it("typing stores and checks the folder as it changes, once the typing rests, and only the folder typed", async () => {
    scriptBridge("Windows 11");
    games.add("/g");
    await open();
    bridge.calls.length = 0;
    await type("/games/world");
    // "/g" holds a game too: a check per keystroke would have started a verification there.
    expect(settings().installationDirectory).toBe("");
    expect(folderCalls()).toEqual([]);
    expect(screen.queryByTestId("folder-note")).toBeNull();

    await advance(FOLDER_SETTLE_MS);
    expect(settings().installationDirectory).toBe(GAME);
    expect(folderCalls().sort()).toEqual([
      `check_defender_exclusions ${GAME}`,
      `check_dxvk ${GAME}`,
      `check_file_exists ${GAME}/nfsw.exe`,
      `check_folder_permissions ${GAME}`,
      `verify_game_files ${GAME}`,
    ]);
    expect(screen.getByTestId("folder-note").textContent).toBe(" nfsw.exe found");
    expect(verifyMessage()).toBe("All files verified — no issues found.");

    // The note follows what is typed next, without Enter or leaving the field.
    await advance(3300);
    bridge.calls.length = 0;
    fireEvent.change(folderInput(), { target: { value: "/games/empty" } });
    await settle();
    expect(screen.queryByTestId("folder-note")).toBeNull();
    await advance(FOLDER_SETTLE_MS - 1);
    expect(settings().installationDirectory).toBe(GAME);
    await advance(1);
    expect(settings().installationDirectory).toBe("/games/empty");
    expect(screen.getByTestId("folder-note").textContent).toBe(" nfsw.exe not found — game will be downloaded");
    expect(folderCalls().filter((c) => c.startsWith("check_file_exists"))).toEqual(["check_file_exists /games/empty/nfsw.exe"]);
  });

  it("Enter stores at once; leaving the page keeps the folder typed", async () => {
    const view = render(<SettingsPage />);
    await settle();
    await settle();
    fireEvent.change(folderInput(), { target: { value: GAME } });
    fireEvent.keyDown(folderInput(), { key: "Enter" });
    expect(settings().installationDirectory).toBe(GAME);
    await settle();
    expect(screen.getByTestId("folder-note").textContent).toBe(" nfsw.exe found");
    fireEvent.change(folderInput(), { target: { value: "/games/last" } });
    view.unmount();
    expect(settings().installationDirectory).toBe("/games/last");
    // Nothing is stored later by a timer of the page that has gone.
    act(() => useSettingsStore.getState().setSettings({ installationDirectory: OTHER_GAME }));
    await advance(FOLDER_SETTLE_MS * 2);
    expect(settings().installationDirectory).toBe(OTHER_GAME);
  });

  it("Reset while the typing rests wins over the text typed", async () => {
    await open({ installationDirectory: GAME });
    fireEvent.change(folderInput(), { target: { value: "/games/typed" } });
    fireEvent.click(button("Reset"));
    await advance(FOLDER_SETTLE_MS * 2);
    expect(settings().installationDirectory).toBe("");
    expect(folderInput().value).toBe("");
  });

  it("clearing the folder and entering the same folder again starts no verification", async () => {
    await open({ installationDirectory: GAME });
    await advance(3300);
    bridge.calls.length = 0;
    fireEvent.change(folderInput(), { target: { value: "" } });
    await advance(FOLDER_SETTLE_MS);
    expect(settings().installationDirectory).toBe("");
    fireEvent.change(folderInput(), { target: { value: GAME } });
    await advance(FOLDER_SETTLE_MS);
    expect(screen.getByTestId("folder-note").textContent).toBe(" nfsw.exe found");
    expect(folderCalls().filter((c) => c.startsWith("verify_game_files"))).toEqual([]);
  });

  it("leaving the field commits; Escape goes back to the stored folder", async () => {
    await open({ installationDirectory: GAME });
    fireEvent.change(folderInput(), { target: { value: "/games/elsewhere" } });
    fireEvent.keyDown(folderInput(), { key: "Escape" });
    expect(folderInput().value).toBe(GAME);
    fireEvent.change(folderInput(), { target: { value: "/games/elsewhere" } });
    fireEvent.blur(folderInput());
    await settle();
    expect(settings().installationDirectory).toBe("/games/elsewhere");
    expect(screen.getByTestId("folder-note").textContent).toBe(" nfsw.exe not found — game will be downloaded");
  });

  it("refuses a cloud-storage path as typed and as picked", async () => {
    await open({ installationDirectory: GAME });
    fireEvent.change(folderInput(), { target: { value: "/home/erin/OneDrive" } });
    await settle();
    expect(folderInput().value).toBe(GAME);
    expect(screen.getByTestId("folder-note").textContent).toBe(" Cloud storage not supported");
    fireEvent.change(folderInput(), { target: { value: "/games/worl" } });
    await settle();
    expect(screen.queryByTestId("folder-note")).toBeNull();

    fireEvent.keyDown(folderInput(), { key: "Escape" });

    bridge.answer("plugin:dialog|open", "/home/erin/Dropbox/nfsw");
    fireEvent.click(button("Choose game folder"));
    await settle();
    expect(settings().installationDirectory).toBe(GAME);
    expect(screen.getByTestId("folder-note").textContent).toBe(" Cloud storage not supported");
    // The dialog opens in the folder set so far.
    expect(bridge.callsOf("plugin:dialog|open")[0]).toEqual({ options: { directory: true, multiple: false, title: "Select game folder", defaultPath: GAME } });

    bridge.answer("plugin:dialog|open", null);
    fireEvent.click(button("Choose game folder"));
    await settle();
    expect(settings().installationDirectory).toBe(GAME);

    bridge.answer("plugin:dialog|open", OTHER_GAME);
    fireEvent.click(button("Choose game folder"));
    await settle();
    expect(settings().installationDirectory).toBe(OTHER_GAME);
    expect(folderInput().value).toBe(OTHER_GAME);
    expect(verifyMessage()).toBe("All files verified — no issues found.");
  });

  it("a folder check that fails leaves the status as it was", async () => {
    await open({ installationDirectory: GAME });
    bridge.refuse("check_file_exists", "boom");
    fireEvent.change(folderInput(), { target: { value: "/games/x" } });
    fireEvent.blur(folderInput());
    await settle();
    expect(screen.getByTestId("folder-note").textContent).toBe(" nfsw.exe found");
    expect(verifyMessage()).toBeNull();
  });
});

describe("SettingsPage: verification", () => {
  const commit = async (dir: string) => {
    fireEvent.change(folderInput(), { target: { value: dir } });
    fireEvent.keyDown(folderInput(), { key: "Enter" });
    await settle();
  };

  it.each([
    ["nothing bad", [] as string[], null, "All files verified — no issues found."],
    ["one bad file", ["a.dat"], "Found 1 corrupted file, repairing...", "Repaired 1 file successfully."],
    ["two bad files", ["a.dat", "b/c.dat"], "Found 2 corrupted files, repairing...", "Repaired 2 files successfully."],
  ])("%s", async (_name, bad, repairing, done) => {
    bridge.answer("verify_game_files", bad);
    const repair = bridge.hold("repair_game_files");
    await open();
    await commit(GAME);
    expect(useAppStore.getState().isAutoVerifying).toBe(bad.length > 0);
    if (repairing) {
      expect(verifyMessage()).toBe(repairing);
      expect(button(/Repairing.../)).toBeTruthy();
      expect(bridge.callsOf("repair_game_files")).toEqual([{ cdnUrl: DEFAULT_CDN, gamePath: GAME, corruptedFiles: bad }]);
      await act(async () => repair.resolve(null));
    }
    expect(verifyMessage()).toBe(done);
    expect(useAppStore.getState().isAutoVerifying).toBe(false);
  });

  it("shows the scan's progress and hides the panel 3.3 s after an error", async () => {
    const verify = bridge.hold("verify_game_files");
    await open();
    await commit(GAME);
    expect(verifyMessage()).toBe("Scanning game files...");
    expect(button(/Scanning.../)).toBeTruthy();
    expect(useAppStore.getState().isAutoVerifying).toBe(true);
    act(() => bridge.emit("verify-progress", { status: "scanning", current_file: "[Game] CDN/x.dat", current_index: 3, total_files: 4, corrupted_count: 0 }));
    expect(verifyMessage()).toBe("3 / 4 files");
    expect(screen.getByText("[Game] CDN/x.dat")).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("75");

    await act(async () => verify.reject("Failed to fetch checksums.dat for Game: connection refused"));
    expect(verifyMessage()).toBe("Failed to fetch checksums.dat for Game: connection refused");
    expect(screen.getByTestId("verify-panel").dataset.status).toBe("error");
    expect(useAppStore.getState().isAutoVerifying).toBe(false);
    await advance(2999);
    expect(screen.getByTestId("verify-panel").className).toContain("animate-fade-in");
    await advance(1);
    expect(screen.getByTestId("verify-panel").className).toContain("animate-fade-out");
    await advance(300);
    expect(screen.queryByTestId("verify-panel")).toBeNull();
    expect(button(/Verify Files/)).toBeTruthy();
  });

  it("goes on when the page is made again: its progress and its end land on the panel", async () => {
    const verify = bridge.hold("verify_game_files");
    await open();
    await commit(GAME);
    cleanup();
    act(() => bridge.emit("verify-progress", { status: "scanning", current_file: "[Game] CDN/y.dat", current_index: 2, total_files: 4, corrupted_count: 0 }));
    render(<SettingsPage />);
    await settle();
    expect(verifyMessage()).toBe("2 / 4 files");
    expect(screen.getByText("[Game] CDN/y.dat")).toBeTruthy();
    expect(button(/Scanning.../)).toBeTruthy();
    await act(async () => verify.resolve([]));
    expect(verifyMessage()).toBe("All files verified — no issues found.");
    expect(bridge.callsOf("verify_game_files")).toHaveLength(1);
    await advance(3300);
    expect(screen.queryByTestId("verify-panel")).toBeNull();
  });

  it("starts by itself only for a new folder with the game and a CDN", async () => {
    await open({ installationDirectory: GAME });
    expect(bridge.callsOf("verify_game_files")).toEqual([]);
    // Cleared and entered again: the same folder as before.
    await commit("");
    await commit(GAME);
    expect(bridge.callsOf("verify_game_files")).toEqual([]);
    await commit("/games/empty");
    expect(bridge.callsOf("verify_game_files")).toEqual([]);
    act(() => useSettingsStore.getState().setSettings({ selectedCDN: "" }));
    await commit(OTHER_GAME);
    expect(bridge.callsOf("verify_game_files")).toEqual([]);
    expect((button(/Verify Files/) as HTMLButtonElement).disabled).toBe(true);
  });

  it("Verify Files checks the stored folder against a stored CDN the list does not name", async () => {
    await open({ installationDirectory: GAME, selectedCDN: "https://elsewhere.test/cdn" });
    const cdnTrigger = within(screen.getByTestId("card-network")).getByRole("button", { name: "Select a CDN..." });
    expect(cdnTrigger.querySelector(".select-placeholder")).toBeTruthy();
    fireEvent.click(button(/Verify Files/));
    await settle();
    expect(bridge.callsOf("verify_game_files")).toEqual([{ cdnUrl: "https://elsewhere.test/cdn", gamePath: GAME }]);
  });

  it("while a download runs, verify, remove mods, folder edits and Reset rest", async () => {
    await open({ installationDirectory: GAME });
    const controls = () => [button(/Verify Files/), button(/Remove Mods/), button("Choose game folder"), button("Reset"), folderInput()] as HTMLButtonElement[];
    expect(controls().map((c) => c.disabled)).toEqual([false, false, false, false, false]);
    for (const status of ["downloading", "verifying", "extracting"] as const) {
      act(() => useAppStore.getState().setDownloadProgress({ status }));
      expect(controls().map((c) => c.disabled)).toEqual([true, true, true, true, true]);
    }
    act(() => useAppStore.getState().setDownloadProgress({ status: "completed" }));
    expect(controls().map((c) => c.disabled)).toEqual([false, false, false, false, false]);
  });

  it("Remove Mods removes the installed server mods; a failure is silent", async () => {
    const removal = bridge.hold("remove_server_mods");
    await open({ installationDirectory: GAME });
    fireEvent.click(button(/Remove Mods/));
    await settle();
    expect(bridge.callsOf("remove_server_mods")).toEqual([{ gamePath: GAME }]);
    expect((button(/Remove Mods/) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => removal.reject("Failed to remove MODS: busy"));
    expect((button(/Remove Mods/) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByText(/Failed to remove/)).toBeNull();
  });
});

describe("SettingsPage: options", () => {
  it.each([
    ["Close on Game Exit", "closeOnGameExit", false],
    ["Static Background", "disableSlideshow", false],
    ["Discord Rich Presence", "disableRPC", true],
    ["Streaming Mode", "streamingSupport", false],
    ["Insider Program", "insider", false],
  ] as const)("%s stores %s (shown inverted: %s)", async (label, key, inverted) => {
    await open();
    expect(toggle(label).getAttribute("aria-checked")).toBe(String(inverted));
    fireEvent.click(toggle(label));
    expect(settings()[key]).toBe(true);
    expect(toggle(label).getAttribute("aria-checked")).toBe(String(!inverted));
    expect(JSON.parse(localStorage.getItem("launcher-settings")!).state.settings[key]).toBe(true);
  });

  it("turning the proxy off asks first; Escape keeps it on", async () => {
    await open();
    fireEvent.click(toggle("Launcher Proxy"));
    expect(screen.getByText("Some servers require the proxy to connect.")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(settings().disableProxy).toBe(false);
    expect(toggle("Launcher Proxy").getAttribute("aria-checked")).toBe("true");

    fireEvent.click(toggle("Launcher Proxy"));
    fireEvent.click(button("Disable Proxy Anyway"));
    expect(settings().disableProxy).toBe(true);
    expect(toggle("Launcher Proxy").getAttribute("aria-checked")).toBe("false");
    fireEvent.click(toggle("Launcher Proxy"));
    expect(settings().disableProxy).toBe(false);
  });

  it.each([
    ["not JSON", "<html>502</html>"],
    ["a JSON object", '{"name":"x","url":"y"}'],
  ])("a CDN list that is %s gives only the empty choice", async (_name, body) => {
    bridge.answer("fetch_cdn_list", body);
    await open();
    fireEvent.click(within(screen.getByTestId("card-network")).getByRole("button", { name: "Select a CDN..." }));
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Select a CDN..."]);
  });

  it("choosing a CDN stores it; the empty choice disables verifying", async () => {
    await open({ installationDirectory: GAME });
    const network = screen.getByTestId("card-network");
    await choose(within(network).getByRole("button", { name: "Main CDN" }), "Mirror");
    expect(settings().selectedCDN).toBe("https://mirror.test/game");
    await choose(within(network).getByRole("button", { name: "Mirror" }), "Select a CDN...");
    expect(settings().selectedCDN).toBe("");
    expect((button(/Verify Files/) as HTMLButtonElement).disabled).toBe(true);
  });

  it("Reset puts every setting back, the folder and the CDN included", async () => {
    await open({ installationDirectory: GAME, selectedCDN: "https://mirror.test/game", disableRPC: true, language: "DE" });
    fireEvent.click(button("Reset"));
    await settle();
    expect(settings()).toEqual(defaultSettings());
    expect(folderInput().value).toBe("");
  });

  it("opens the game settings editor", async () => {
    await open();
    fireEvent.click(button(/Advanced Settings Editor/));
    expect(screen.getByTestId("game-settings-editor")).toBeTruthy();
    fireEvent.click(button("close editor"));
    expect(screen.queryByTestId("game-settings-editor")).toBeNull();
  });
});

describe("SettingsPage: DXVK (Windows)", () => {
  beforeEach(() => scriptBridge("Windows 11"));

  it.each([
    [{ installed: true, version: "2.3" }, "v2.3", "DX9 → Vulkan active"],
    [{ installed: true, version: null }, "v2.4", "DX9 → Vulkan active"],
    [{ installed: true, version: "" }, "v", "DX9 → Vulkan active"],
    [{ installed: false, version: null }, null, "DX9 → Vulkan translation"],
  ])("marker %j shows badge %j", async (status, badge, line) => {
    bridge.answer("check_dxvk", status);
    await open({ installationDirectory: GAME });
    const row = screen.getByTestId("dxvk-row");
    expect(row.querySelector(".settings-badge")?.textContent ?? null).toBe(badge);
    expect(within(row).getByText(line)).toBeTruthy();
  });

  it("install shows its error under the row; a success checks again", async () => {
    bridge.refuse("install_dxvk", "tar.exe not found (requires Windows 10 1803+)");
    await open({ installationDirectory: GAME });
    fireEvent.click(button("Install"));
    await settle();
    expect(screen.getByText(/tar\.exe not found/).textContent).toBe("tar.exe not found (requires Windows 10 1803+)");
    bridge.answer("install_dxvk", null);
    bridge.answer("check_dxvk", { installed: true, version: "2.4" });
    fireEvent.click(button("Install"));
    await settle();
    expect(screen.queryByText(/tar\.exe not found/)).toBeNull();
    expect(within(screen.getByTestId("dxvk-row")).getByRole("button", { name: "Remove" })).toBeTruthy();
    expect(bridge.callsOf("check_dxvk")).toHaveLength(2);
  });

  it("without a folder, or with a cloud folder refused, Install rests", async () => {
    await open();
    expect((button("Install") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(folderInput(), { target: { value: "C:\\OneDrive" } });
    expect(screen.getByText(/DXVK cannot be installed/).textContent).toBe(" DXVK cannot be installed in a cloud storage folder");
  });
});

describe("SettingsPage in the shell", () => {
  it("the one-time mod clean-up runs for the first folder typed that holds the game, not for the keystrokes before it", async () => {
    vi.stubGlobal("Image", class {
      onload: (() => void) | null = null;
      set src(_v: string) {
        setTimeout(() => this.onload?.(), 0);
      }
    });
    render(<LauncherApp />);
    await advance(2700);
    act(() => useAppStore.getState().setPage("settings"));
    await advance(200);
    await settle();
    await type("/games/wor");
    await advance(FOLDER_SETTLE_MS);
    // A pause in the typing stores a half-typed folder: no clean-up there.
    expect(settings().installationDirectory).toBe("/games/wor");
    expect(bridge.callsOf("clean_mods")).toEqual([]);
    await type("/games/world");
    await advance(FOLDER_SETTLE_MS);
    expect(bridge.callsOf("clean_mods")).toEqual([{ gamePath: GAME }]);
    fireEvent.change(folderInput(), { target: { value: OTHER_GAME } });
    fireEvent.blur(folderInput());
    await settle();
    expect(bridge.callsOf("clean_mods")).toEqual([{ gamePath: GAME }]);
    vi.unstubAllGlobals();
  });
});
