import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadEvent, VerifyEvent } from "../../lib/types";
import { ALL_VERIFIED_MESSAGE, foundMessage, repairedMessage, SCANNING_MESSAGE } from "../../state/fileCheckFlow";
import { CHECK_CARD_HIDE_MS, MISSING_DOWNLOAD_SETTINGS, resetGameFiles, useGameFilesStore } from "../../state/gameFiles";
import { useAppStore } from "../../stores/appStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { flushPromises, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { resetAllStores } from "../../test/stores";
import { GameFileCards } from "./GameFileCards";
import { GameFileErrorBanner } from "./GameFileErrorBanner";
import { useGameFiles } from "./useGameFiles";

const CDN = "http://127.0.0.1:9/cdn";
const GAME = "/games/world";
const EMPTY = "/games/empty";

// The game-file side as the server panel holds it, with the card's inputs on show.
function Panel() {
  const side = useGameFiles();
  return (
    <div>
      <div data-testid="needs">{String(side.needsGameFiles)}</div>
      <div data-testid="busy">{String(side.isDownloading)}</div>
      <button type="button" onClick={side.onDownloadGame} disabled={!side.canDownload}>
        Download Game
      </button>
      <GameFileCards />
      <GameFileErrorBanner />
    </div>
  );
}

let bridge: FakeBridge;
// Folders that hold nfsw.exe.
let installed: Set<string>;

beforeEach(() => {
  vi.useFakeTimers();
  resetAllStores();
  resetGameFiles();
  bridge = installFakeBridge();
  installed = new Set([`${GAME}/nfsw.exe`]);
  bridge.script("check_file_exists", ({ path }) => installed.has(path));
  useSettingsStore.getState().setSettings({ selectedCDN: CDN, installationDirectory: "" });
});

const settle = () =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(0);
    await flushPromises(10);
  });
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const setFolder = async (folder: string) => {
  act(() => useSettingsStore.getState().setSettings({ installationDirectory: folder }));
  await settle();
};
async function mount() {
  const view = render(<Panel />);
  await settle();
  return view;
}

const needs = () => screen.getByTestId("needs").textContent;
const busy = () => screen.getByTestId("busy").textContent;
const card = (id: string) => screen.getByTestId(id);
const shown = (id: string) => card(id).classList.contains("gf-shown");
const text = (id: string) => card(id).textContent ?? "";

const downloadEvent = (patch: Partial<DownloadEvent>): DownloadEvent => ({
  status: "downloading",
  file_name: "",
  current_file: 0,
  total_files: 0,
  downloaded_bytes: 0,
  total_bytes: 0,
  speed: 0,
  eta: 0,
  error: null,
  ...patch,
});
const verifyEvent = (patch: Partial<VerifyEvent>): VerifyEvent => ({
  status: "scanning",
  current_file: "",
  current_index: 0,
  total_files: 0,
  corrupted_count: 0,
  ...patch,
});
const emit = (event: "download-progress" | "verify-progress", payload: DownloadEvent | VerifyEvent) =>
  act(() => bridge.emit(event, payload));

describe("the folder check", () => {
  it("tells a folder without the game, asks for nfsw.exe inside it, and starts no check for it", async () => {
    useSettingsStore.getState().setSettings({ installationDirectory: `${EMPTY}/` });
    await mount();
    expect(bridge.callsOf("check_file_exists")).toEqual([{ path: `${EMPTY}/nfsw.exe` }]);
    expect(needs()).toBe("true");
    await setFolder("/games/other");
    expect(needs()).toBe("true");
    expect(bridge.callsOf("verify_game_files")).toHaveLength(0);
  });

  it("keeps its last answer for an empty folder and for a check that fails", async () => {
    useSettingsStore.getState().setSettings({ installationDirectory: EMPTY });
    await mount();
    expect(needs()).toBe("true");
    await setFolder("");
    expect(needs()).toBe("true");
    bridge.refuse("check_file_exists", "boom");
    await setFolder("/games/broken");
    expect(needs()).toBe("true");
  });

  it("drops an answer that comes for a folder that is no longer the chosen one", async () => {
    const answers = new Map<string, (v: boolean) => void>();
    bridge.script("check_file_exists", ({ path }) => new Promise((resolve) => answers.set(path, resolve)));
    useSettingsStore.getState().setSettings({ installationDirectory: EMPTY });
    await mount();
    await setFolder(GAME);
    await act(async () => answers.get(`${GAME}/nfsw.exe`)!(true));
    await settle();
    expect(needs()).toBe("false");
    await act(async () => answers.get(`${EMPTY}/nfsw.exe`)!(false));
    await settle();
    expect(needs()).toBe("false");
  });
});

describe("the game download", () => {
  it("asks for a CDN and a folder first", async () => {
    useSettingsStore.getState().setSettings({ installationDirectory: "" });
    await mount();
    fireEvent.click(screen.getByText("Download Game"));
    await settle();
    expect(bridge.callsOf("download_game")).toHaveLength(0);
    expect(shown("game-file-error")).toBe(true);
    expect(text("game-file-error")).toContain(MISSING_DOWNLOAD_SETTINGS);
  });

  it("shows its live progress on the card and ends with the game in place", async () => {
    useSettingsStore.getState().setSettings({ installationDirectory: EMPTY });
    const gate = bridge.hold("download_game");
    await mount();
    expect(shown("download-card")).toBe(false);
    fireEvent.click(screen.getByText("Download Game"));
    await settle();
    expect(bridge.callsOf("download_game")).toEqual([{ cdnUrl: CDN, gamePath: EMPTY }]);
    expect(busy()).toBe("true");
    expect(shown("download-card")).toBe(true);
    expect(useAppStore.getState().downloadProgress).toMatchObject({ status: "downloading", downloadedBytes: 0, totalBytes: 0 });

    await settle();
    emit("download-progress", downloadEvent({ status: "verifying", file_name: "[Core] Verifying... 50/120", current_file: 50, total_files: 120 }));
    expect(text("download-card")).toMatch(/^Verifying50 \/ 12041\.7%0 B\/s/);
    expect(text("download-card")).toContain("0 B");
    expect(text("download-card")).toContain("ETA --:--");
    expect(text("download-card")).toContain("[Core] Verifying... 50/120");

    emit(
      "download-progress",
      downloadEvent({ file_name: "Sections 3/12", current_file: 3, total_files: 12, downloaded_bytes: 1536, total_bytes: 1048576, speed: 2621440, eta: 65 }),
    );
    expect(text("download-card")).toMatch(/^Downloading3 \/ 120\.1%2\.5 MB\/s/);
    expect(text("download-card")).toContain("1.5 KB / 1 MB");
    expect(text("download-card")).toContain("ETA 1m 5s");

    emit("download-progress", downloadEvent({ status: "extracting", file_name: "40/150 files", current_file: 40, total_files: 150, downloaded_bytes: 2097152, total_bytes: 1048576 }));
    expect(text("download-card")).toMatch(/^Extracting40 \/ 150200\.0%/);
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("100");

    emit("download-progress", downloadEvent({ status: "something new" as DownloadEvent["status"], file_name: "x" }));
    expect(text("download-card")).toMatch(/^Downloading0 \/ 00\.0%/);

    emit("download-progress", downloadEvent({ status: "completed", file_name: "Download complete" }));
    expect(shown("download-card")).toBe(true);
    gate.resolve(null);
    await settle();
    expect(shown("download-card")).toBe(false);
    expect(needs()).toBe("false");
    expect(busy()).toBe("false");
    expect(useAppStore.getState().downloadProgress.status).toBe("idle");
    expect(shown("game-file-error")).toBe(false);
  });

  it("shows a failure in the banner until dismissed, and a later failure again", async () => {
    useSettingsStore.getState().setSettings({ installationDirectory: EMPTY });
    bridge.refuse("download_game", "[Core] index.xml: Could not connect to server");
    await mount();
    fireEvent.click(screen.getByText("Download Game"));
    await settle();
    expect(useAppStore.getState().downloadProgress.status).toBe("error");
    expect(shown("download-card")).toBe(false);
    expect(shown("game-file-error")).toBe(true);
    expect(text("game-file-error")).toContain("[Core] index.xml: Could not connect to server");
    expect(needs()).toBe("true");

    fireEvent.click(screen.getByText("Dismiss"));
    expect(shown("game-file-error")).toBe(false);
    // The text stays while the banner fades.
    expect(text("game-file-error")).toContain("[Core] index.xml");

    bridge.refuse("download_game", "section3.dat: timed out");
    fireEvent.click(screen.getByText("Download Game"));
    expect(shown("game-file-error")).toBe(false);
    await settle();
    expect(shown("game-file-error")).toBe(true);
    expect(text("game-file-error")).toContain("section3.dat: timed out");
  });

  it("keeps a failure of many sections whole in the banner's own scrolling box, read from its first failure", async () => {
    const many = Array.from({ length: 110 }, (_, i) => `section${i + 1}.dat: HTTP 500 Internal Server Error`).join("; ");
    expect(many.length).toBeGreaterThan(4700);
    useSettingsStore.getState().setSettings({ installationDirectory: EMPTY });
    bridge.refuse("download_game", many);
    await mount();
    const box = screen.getByTestId("game-file-error-text");
    expect(card("game-file-error").contains(box)).toBe(true);
    // Hidden, nothing in it takes the focus.
    expect(card("game-file-error").hasAttribute("inert")).toBe(true);
    expect(box.tabIndex).toBe(-1);
    fireEvent.click(screen.getByText("Download Game"));
    await settle();
    expect(shown("game-file-error")).toBe(true);
    expect(box.textContent).toBe(many);
    expect(card("game-file-error").hasAttribute("inert")).toBe(false);
    // Shown, the keys can scroll it.
    expect(box.tabIndex).toBe(0);
    // Scrolled down, a new failure is shown from its start.
    box.scrollTop = 300;
    bridge.refuse("download_game", `${many}; section111.dat: reset`);
    fireEvent.click(screen.getByText("Download Game"));
    await settle();
    expect(box.textContent!.endsWith("section111.dat: reset")).toBe(true);
    expect(box.scrollTop).toBe(0);
  });

  it("hides the banner while busy, and takes an event's error text", async () => {
    useSettingsStore.getState().setSettings({ installationDirectory: EMPTY });
    await mount();
    act(() => useGameFilesStore.setState({ error: "earlier" }));
    expect(shown("game-file-error")).toBe(true);
    emit("download-progress", downloadEvent({ file_name: "Sections 1/2", error: "section1.dat: reset" }));
    expect(shown("game-file-error")).toBe(false);
    emit("download-progress", downloadEvent({ status: "completed" }));
    expect(text("game-file-error")).toContain("section1.dat: reset");
  });

  it("goes on while the panel is gone: its progress and its end land, and one download runs at a time", async () => {
    useSettingsStore.getState().setSettings({ installationDirectory: EMPTY });
    const gate = bridge.hold("download_game");
    const view = await mount();
    fireEvent.click(screen.getByText("Download Game"));
    await settle();
    // Another page is shown: the panel is gone, the download is not.
    view.unmount();
    await settle();
    emit(
      "download-progress",
      downloadEvent({ file_name: "Sections 5/12", current_file: 5, total_files: 12, downloaded_bytes: 2048, total_bytes: 8192, speed: 1024, eta: 90 }),
    );
    expect(useAppStore.getState().downloadProgress).toMatchObject({ status: "downloading", fileName: "Sections 5/12", downloadedBytes: 2048, eta: 90 });

    await mount();
    expect(busy()).toBe("true");
    expect(shown("download-card")).toBe(true);
    expect(text("download-card")).toMatch(/^Downloading5 \/ 1225\.0%1 KB\/s/);
    expect(text("download-card")).toContain("ETA 1m 30s");
    // The panel made again hears nothing twice.
    expect(bridge.listenerCount("download-progress")).toBe(1);
    expect(bridge.listenerCount("verify-progress")).toBe(1);
    fireEvent.click(screen.getByText("Download Game"));
    expect(bridge.callsOf("download_game")).toHaveLength(1);

    cleanup();
    gate.reject("section7.dat: timed out");
    await settle();
    await mount();
    expect(text("game-file-error")).toContain("section7.dat: timed out");
    expect(busy()).toBe("false");
    expect(useAppStore.getState().downloadProgress.status).toBe("error");
  });
});

describe("the automatic check", () => {
  it("verifies a picked folder that holds the game, with the running count, and hides 10 s after", async () => {
    const gate = bridge.hold<string[]>("verify_game_files");
    await mount();
    await setFolder(GAME);
    expect(bridge.callsOf("verify_game_files")).toEqual([{ cdnUrl: CDN, gamePath: GAME }]);
    expect(useAppStore.getState().isAutoVerifying).toBe(true);
    expect(shown("verification-card")).toBe(true);
    expect(card("verification-card").dataset.status).toBe("verifying");
    expect(screen.getByTestId("check-message").textContent).toBe(SCANNING_MESSAGE);

    emit("verify-progress", verifyEvent({ current_file: "Verifying..." }));
    expect(screen.getByTestId("check-message").textContent).toBe(SCANNING_MESSAGE);
    expect(text("verification-card")).toContain("Verifying...");
    emit("verify-progress", verifyEvent({ current_file: "[Game] Data/a.bin", current_index: 3, total_files: 8 }));
    expect(screen.getByTestId("check-message").textContent).toBe("3 / 8 files");
    expect(text("verification-card")).toContain("[Game] Data/a.bin");
    expect(text("verification-card")).toContain("37.5%");

    gate.resolve([]);
    await settle();
    expect(card("verification-card").dataset.status).toBe("done");
    expect(screen.getByTestId("check-message").textContent).toBe(ALL_VERIFIED_MESSAGE);
    expect(useGameFilesStore.getState().check.percent).toBe(100);
    expect(useAppStore.getState().isAutoVerifying).toBe(false);
    await advance(CHECK_CARD_HIDE_MS - 1);
    expect(shown("verification-card")).toBe(true);
    await advance(1);
    expect(shown("verification-card")).toBe(false);
  });

  it.each([
    [["Data/a.bin"], "Found 1 corrupted file, repairing...", "Repaired 1 file successfully."],
    [["Data/a.bin", "b.bin"], "Found 2 corrupted files, repairing...", "Repaired 2 files successfully."],
    [["a", "b", "c"], "Found 3 corrupted files, repairing...", "Repaired 3 files successfully."],
  ])("repairs what the check found (%j)", async (bad, found, repaired) => {
    expect(foundMessage(bad.length)).toBe(found);
    expect(repairedMessage(bad.length)).toBe(repaired);
    bridge.answer("verify_game_files", bad);
    const gate = bridge.hold("repair_game_files");
    await mount();
    await setFolder(GAME);
    expect(card("verification-card").dataset.status).toBe("repairing");
    expect(screen.getByTestId("check-message").textContent).toBe(found);
    expect(screen.getByText("Repairing").className).toContain("gf-title-accent");
    expect(bridge.callsOf("repair_game_files")).toEqual([{ cdnUrl: CDN, gamePath: GAME, corruptedFiles: bad }]);
    emit("verify-progress", verifyEvent({ status: "repairing", current_file: "Data/a.bin", current_index: 1, total_files: bad.length }));
    expect(text("verification-card")).toContain("Data/a.bin");
    gate.resolve(null);
    await settle();
    expect(screen.getByTestId("check-message").textContent).toBe(repaired);
    expect(useAppStore.getState().isAutoVerifying).toBe(false);
  });

  it.each([
    ["the check", "verify_game_files", "Failed to fetch checksums.dat for Game: Could not connect to server"],
    ["the repair", "repair_game_files", "Repair errors: HTTP 404 for Data/a.bin"],
  ])("shows a failure of %s on the card and hides it 10 s later", async (_what, cmd, error) => {
    bridge.answer("verify_game_files", ["Data/a.bin"]);
    bridge.refuse(cmd, error);
    await mount();
    await setFolder(GAME);
    expect(card("verification-card").dataset.status).toBe("error");
    expect(card("verification-card").className).toContain("gf-check-error");
    expect(screen.getByTestId("check-message").textContent).toBe(error);
    expect(useAppStore.getState().isAutoVerifying).toBe(false);
    await advance(CHECK_CARD_HIDE_MS);
    expect(shown("verification-card")).toBe(false);
  });

  it("runs only for a change to a folder with the game while a CDN is chosen", async () => {
    bridge.answer("verify_game_files", []);
    useSettingsStore.getState().setSettings({ installationDirectory: GAME });
    await mount();
    // The folder the panel starts with is no change.
    expect(bridge.callsOf("verify_game_files")).toHaveLength(0);
    await setFolder(EMPTY);
    act(() => useSettingsStore.getState().setSettings({ selectedCDN: "" }));
    await setFolder(GAME);
    expect(bridge.callsOf("verify_game_files")).toHaveLength(0);
    expect(needs()).toBe("false");
    act(() => useSettingsStore.getState().setSettings({ selectedCDN: CDN }));
    await setFolder(EMPTY);
    await setFolder(GAME);
    expect(bridge.callsOf("verify_game_files")).toHaveLength(1);
  });

  it("a new check cancels the pending hide of the last one", async () => {
    bridge.answer("verify_game_files", []);
    await mount();
    await setFolder(GAME);
    await advance(CHECK_CARD_HIDE_MS - 100);
    installed.add("/games/second/nfsw.exe");
    const gate = bridge.hold("verify_game_files");
    await setFolder("/games/second");
    await advance(200);
    expect(shown("verification-card")).toBe(true);
    expect(card("verification-card").dataset.status).toBe("verifying");
    gate.resolve([]);
    await settle();
  });
});
