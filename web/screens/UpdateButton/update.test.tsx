import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { UpdateInfo } from "../../lib/types";
import { useUpdateStore } from "../../stores/updateStore";
import { installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { resetAllStores } from "../../test/stores";
import { createSpin } from "./spin";
import { UpdateButton } from "./UpdateButton";

const OFFER: UpdateInfo = { version: "1.5.0", exe: "SorvelLauncher-1.5.0.AppImage", publishDate: "2025-01-01", productName: "SorvelLauncher" };
const INSTALLER = "/tmp/sorvel-update-x/SorvelLauncher-1.5.0.AppImage";

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame", "performance", "Date"] });
  resetAllStores();
  bridge = installFakeBridge();
  bridge.answer("check_for_updates", null);
});

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const button = () => screen.getByTestId("update-button");
const tooltip = () => button().getAttribute("aria-label");
const card = () => screen.queryByTestId("update-card");
const cardShown = () => card()?.classList.contains("update-card-shown") ?? false;
const checks = () => bridge.callsOf("check_for_updates").length;
const angle = () => Number(button().querySelector("[data-angle]")?.getAttribute("data-angle"));

async function mounted() {
  render(<UpdateButton />);
  await advance(0);
}

describe("the check's timing", () => {
  it("checks when shown and every 300 s after", async () => {
    await mounted();
    expect(checks()).toBe(1);
    await advance(299999);
    expect(checks()).toBe(1);
    await advance(1);
    expect(checks()).toBe(2);
    await advance(300000);
    expect(checks()).toBe(3);
  });

  it("a check that falls due while another runs is skipped, not queued", async () => {
    const gate = bridge.hold("check_for_updates");
    await mounted();
    await advance(300000);
    expect(checks()).toBe(1);
    gate.resolve(null);
    await advance(0);
    expect(checks()).toBe(1);
    await advance(300000);
    expect(checks()).toBe(2);
  });

  it("a check that falls due while a download runs is skipped", async () => {
    bridge.answer("check_for_updates", OFFER);
    bridge.hold("download_update");
    await mounted();
    await advance(4000);
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    await advance(300000 - 4000);
    expect(checks()).toBe(1);
    expect(screen.getByText("Downloading...")).toBeTruthy();
  });

  it("the timers stop when the button goes", async () => {
    const { unmount } = await (async () => {
      const r = render(<UpdateButton />);
      await advance(0);
      return r;
    })();
    unmount();
    await advance(600000);
    expect(checks()).toBe(1);
  });
});

describe("what a check shows", () => {
  it("with nothing newer the icon spins at least 1.1 s and rests at 0", async () => {
    const gate = bridge.hold("check_for_updates");
    await mounted();
    expect(tooltip()).toBe("Checking for updates...");
    expect(button()).toHaveProperty("disabled", true);
    await advance(100);
    gate.resolve(null);
    await advance(0);
    expect(tooltip()).toBe("Check for updates");
    await advance(999);
    expect(button()).toHaveProperty("disabled", true);
    await advance(400);
    expect(button()).toHaveProperty("disabled", false);
    expect(angle()).toBe(0);
    expect(card()).toBeNull();
  });

  it("an offer changes the tooltip and the icon, and opens the card 4 s after the check", async () => {
    bridge.answer("check_for_updates", OFFER);
    await mounted();
    await advance(1500);
    expect(tooltip()).toBe("Update available: 1.5.0");
    expect(button().classList.contains("update-offered")).toBe(true);
    await advance(4000 - 1500 - 1);
    expect(card()).toBeNull();
    await advance(1);
    await advance(50);
    expect(cardShown()).toBe(true);
    expect(screen.getByText("Version 1.5.0")).toBeTruthy();
    expect(screen.getByText("Launcher will restart after installation")).toBeTruthy();
  });

  it("Later closes the card; the next periodic check opens it again 4 s after it", async () => {
    bridge.answer("check_for_updates", OFFER);
    await mounted();
    await advance(4100);
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(cardShown()).toBe(false);
    await advance(300);
    expect(card()).toBeNull();
    await advance(300000 - 4400 + 3999);
    expect(card()).toBeNull();
    await advance(100);
    expect(cardShown()).toBe(true);
  });

  it("the button opens and closes the card while an update is offered", async () => {
    bridge.answer("check_for_updates", OFFER);
    await mounted();
    await advance(1500);
    fireEvent.click(button());
    await advance(50);
    expect(cardShown()).toBe(true);
    fireEvent.click(button());
    await advance(300);
    expect(card()).toBeNull();
    expect(checks()).toBe(1);
  });

  it("a failed check keeps the offer and shows its error in the card; the next check clears it", async () => {
    bridge.answer("check_for_updates", OFFER);
    await mounted();
    await advance(4100);
    bridge.refuse("check_for_updates", "Failed to fetch update info: timed out");
    await advance(300000 - 4100);
    expect(screen.getByRole("alert").textContent).toBe("Failed to fetch update info: timed out");
    expect(useUpdateStore.getState().updateInfo).toEqual(OFFER);
    bridge.answer("check_for_updates", OFFER);
    await advance(300000);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a failed check without an offer is silent", async () => {
    bridge.refuse("check_for_updates", "Server returned error: 404 Not Found");
    await mounted();
    await advance(5000);
    expect(card()).toBeNull();
    expect(tooltip()).toBe("Check for updates");
  });

  it("an offer withdrawn by a later check takes the card away", async () => {
    bridge.answer("check_for_updates", OFFER);
    await mounted();
    await advance(4100);
    expect(cardShown()).toBe(true);
    bridge.answer("check_for_updates", null);
    await advance(300000);
    expect(card()).toBeNull();
    expect(useUpdateStore.getState()).toMatchObject({ updateAvailable: false, updateInfo: null });
  });
});

describe("a click without an offer", () => {
  it("spins at once and checks 2 s later; clicks while spinning do nothing", async () => {
    await mounted();
    await advance(2000);
    fireEvent.click(button());
    await advance(100);
    expect(button()).toHaveProperty("disabled", true);
    expect(angle()).toBeGreaterThan(0);
    fireEvent.click(button());
    await advance(1899);
    expect(checks()).toBe(1);
    await advance(1);
    expect(checks()).toBe(2);
    await advance(1200);
    expect(button()).toHaveProperty("disabled", false);
    expect(checks()).toBe(2);
  });

  it("a delayed check that meets a running one only spins until that one ends", async () => {
    await mounted();
    await advance(298500);
    fireEvent.click(button());
    const gate = bridge.hold("check_for_updates");
    await advance(1500);
    expect(checks()).toBe(2);
    await advance(500);
    expect(checks()).toBe(2);
    gate.resolve(null);
    await advance(1200);
    expect(button()).toHaveProperty("disabled", false);
    expect(angle()).toBe(0);
  });
});

describe("installing", () => {
  async function offered() {
    bridge.answer("check_for_updates", OFFER);
    await mounted();
    await advance(4100);
  }

  it("downloads, shows 100% for 500 ms, then installs the downloaded file and waits", async () => {
    bridge.answer("download_update", INSTALLER);
    bridge.answer("install_update", null);
    await offered();
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    await advance(0);
    expect(bridge.callsOf("download_update")).toEqual([{ exeName: OFFER.exe }]);
    expect(screen.getByText("100%")).toBeTruthy();
    await advance(499);
    expect(bridge.callsOf("install_update")).toEqual([]);
    await advance(1);
    expect(bridge.callsOf("install_update")).toEqual([{ installerPath: INSTALLER }]);
    await advance(10000);
    expect(screen.getByText("Downloading...")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Install" })).toBeNull();
  });

  it("shows 0% while the download runs", async () => {
    bridge.hold("download_update");
    await offered();
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    await advance(0);
    expect(screen.getByText("0%")).toBeTruthy();
    expect(screen.getByTestId("update-progress").style.width).toBe("0%");
  });

  it.each([
    ["download_update", "Failed to download update: connection refused"],
    ["install_update", "Failed to replace current AppImage: Permission denied"],
  ])("a failure of %s shows its text and offers Install again", async (failing, text) => {
    bridge.answer("download_update", INSTALLER);
    bridge.answer("install_update", null);
    bridge.refuse(failing, text);
    await offered();
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    await advance(600);
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(useUpdateStore.getState().downloading).toBe(false);
    bridge.answer(failing, failing === "download_update" ? INSTALLER : null);
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    await advance(600);
    expect(bridge.callsOf("download_update")).toHaveLength(2);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("the spin", () => {
  function run(stopAfterMs: number) {
    const drawn: number[] = [];
    let rested = 0;
    const spin = createSpin({ draw: (a) => drawn.push(a), onRest: () => rested++ });
    spin.start();
    vi.advanceTimersByTime(stopAfterMs);
    spin.requestStop();
    const stoppedAt = drawn.length;
    vi.advanceTimersByTime(5000);
    return { drawn, rested, stoppedAt, spin };
  }

  it.each([100, 499, 1000, 2345])("a stop asked for after %d ms comes to rest on a full turn", (ms) => {
    const { drawn, rested, stoppedAt, spin } = run(ms);
    expect(rested).toBe(1);
    expect(spin.phase).toBe("idle");
    expect(drawn[drawn.length - 1]).toBe(0);
    // The deceleration turns on and ends just short of the full turn, never past it.
    const decel = drawn.slice(stoppedAt, -1);
    expect(decel.length).toBeGreaterThan(10);
    const before = drawn[drawn.length - 2];
    expect(before).toBeGreaterThan(355);
    // From the stop on it still turns at least as far as slowing from full speed takes (150 degrees).
    let covered = 0;
    for (let i = stoppedAt; i < drawn.length - 1; i++) covered += (drawn[i] - drawn[i - 1] + 360) % 360;
    expect(covered).toBeGreaterThanOrEqual(150);
    expect(covered).toBeLessThan(150 + 360);
  });

  it("turns at 0.5 degrees per ms once up to speed", () => {
    const drawn: number[] = [];
    const spin = createSpin({ draw: (a) => drawn.push(a), onRest: () => {} });
    spin.start();
    vi.advanceTimersByTime(600);
    const a = drawn[drawn.length - 1];
    vi.advanceTimersByTime(160);
    const b = drawn[drawn.length - 1];
    expect((b - a + 360) % 360).toBeCloseTo(80, 0);
    expect(spin.start()).toBe(false);
    spin.cancel();
  });
});
