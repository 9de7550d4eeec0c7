import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { isBlockedKey, LauncherApp } from "../../app/LauncherApp";
import { resetSystemInfo } from "../../state/systemInfo";
import { useAppStore } from "../../stores/appStore";
import { useServerStore } from "../../stores/serverStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { STORAGE_KEYS } from "../../stores/persistence";
import { createSettingsStore } from "../../stores/settingsStore";
import { installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { resetAllStores } from "../../test/stores";
import { makePlan, slideDecoding, WORKER_DECODE_TIMEOUT_MS } from "./BackgroundSlideshow";

const lottie = vi.hoisted(() => ({ loadAnimation: vi.fn(() => ({ destroy: () => {} })) }));
vi.mock("lottie-web/build/player/lottie_light", () => ({ default: lottie }));

// Images "load" on the next tick; a test can make some fail.
const failing = new Set<string>();
class FakeImage {
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  set src(value: string) {
    setTimeout(() => (failing.has(value) ? this.onerror?.() : this.onload?.()), 0);
  }
}

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal("Image", FakeImage);
  failing.clear();
  resetAllStores();
  resetSystemInfo();
  localStorage.clear();
  bridge = installFakeBridge();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));
const settle = () => act(async () => {
  await vi.advanceTimersByTimeAsync(0);
});
const status = () => screen.getByTestId("splash-status").textContent;

async function toShell() {
  render(<LauncherApp />);
  advance(2700);
  await settle();
  await settle();
}

describe("SplashScreen", () => {
  it("shows the window, runs its five steps and ends exactly at 2700 ms", () => {
    render(<LauncherApp />);
    expect(bridge.callsOf("show_window")).toHaveLength(1);
    expect(status()).toBe("Initializing...");
    const bar = () => (document.querySelector(".splash-bar-fill") as HTMLElement).style.width;
    expect(bar()).toBe("0%");
    const steps: [number, string, string][] = [
      [500, "Loading configuration...", "20%"],
      [400, "Checking for updates...", "40%"],
      [600, "Fetching server list...", "60%"],
      [500, "Loading CDN list...", "80%"],
      [300, "Preparing launcher...", "100%"],
    ];
    for (const [wait, text, width] of steps) {
      advance(wait - 1);
      expect(status()).not.toBe(text);
      advance(1);
      expect(status()).toBe(text);
      expect(bar()).toBe(width);
    }
    advance(399);
    expect(useAppStore.getState().currentPage).toBe("splash");
    advance(1);
    expect(useAppStore.getState().currentPage).toBe("main");
    expect(screen.queryByTestId("splash")).toBeNull();
    expect(screen.getByTestId("shell")).toBeTruthy();
    expect(bridge.callsOf("show_window")).toHaveLength(1);
  });

  it("a failing show_window changes nothing", async () => {
    bridge.refuse("show_window", "window layer refused");
    await toShell();
    expect(screen.getByTestId("shell")).toBeTruthy();
  });
});

describe("PageSwitcher", () => {
  it("waits for the system information, then fades the main page in", async () => {
    const gate = bridge.hold("get_system_info");
    render(<LauncherApp />);
    advance(2700);
    expect(screen.getByTestId("page-column").children).toHaveLength(0);
    gate.resolve({});
    await settle();
    const column = screen.getByTestId("page-column");
    expect(column.dataset.page).toBe("main");
    expect(column.classList).toContain("animate-fade-in");
    expect(screen.getByTestId("page-main")).toBeTruthy();
  });

  it("shows pages even when the system information fails", async () => {
    bridge.refuse("get_system_info", "boom");
    await toShell();
    expect(screen.getByTestId("page-main")).toBeTruthy();
  });

  it("two changes within 200 ms show only the second, 200 ms after it", async () => {
    await toShell();
    act(() => useAppStore.getState().setPage("settings"));
    expect(screen.getByTestId("page-column").classList).toContain("animate-fade-out");
    advance(150);
    act(() => useAppStore.getState().setPage("debug"));
    advance(199);
    expect(screen.getByTestId("page-main")).toBeTruthy();
    advance(1);
    expect(screen.queryByTestId("page-settings")).toBeNull();
    expect(screen.getByTestId("page-debug")).toBeTruthy();
    expect(screen.getByTestId("page-column").classList).toContain("animate-fade-in");
  });

  it.each([
    ["register", "page-register"],
    ["servers", "page-main"],
    ["__proto__", "page-main"],
  ])("the id %s shows %s", async (id, testId) => {
    await toShell();
    act(() => useAppStore.getState().setPage(id));
    advance(200);
    expect(screen.getByTestId(testId)).toBeTruthy();
  });
});

describe("keys and the context menu", () => {
  it.each([
    [{ key: "F5" }, true],
    [{ key: "F12" }, true],
    [{ key: "I", ctrlKey: true, shiftKey: true }, true],
    [{ key: "J", ctrlKey: true, shiftKey: true }, true],
    [{ key: "C", ctrlKey: true, shiftKey: true }, true],
    [{ key: "u", ctrlKey: true }, true],
    [{ key: "U", ctrlKey: true, shiftKey: true }, false],
    [{ key: "U", ctrlKey: true }, false],
    [{ key: "c", ctrlKey: true }, false],
    [{ key: "r" }, false],
  ])("%j blocked: %s", (key, blocked) => {
    expect(isBlockedKey({ ctrlKey: false, shiftKey: false, ...key })).toBe(blocked);
    render(<LauncherApp />);
    const prevented = !fireEvent.keyDown(window, key);
    expect(prevented).toBe(blocked);
  });

  it("right-clicking anywhere opens no menu", () => {
    render(<LauncherApp />);
    expect(fireEvent.contextMenu(screen.getByTestId("splash"))).toBe(false);
  });
});

describe("TitleBar", () => {
  const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

  it("shows ... until the version arrives, then the version", async () => {
    const gate = bridge.hold("plugin:app|version");
    await toShell();
    expect(screen.getByTestId("version").textContent).toBe("...");
    gate.resolve("1.4.0");
    await settle();
    expect(screen.getByTestId("version").textContent).toBe("1.4.0");
    expect(screen.getByText("SORVEL LAUNCHER")).toBeTruthy();
  });

  it("shows Loading... when the version cannot be had", async () => {
    bridge.refuse("plugin:app|version", "no");
    await toShell();
    expect(screen.getByTestId("version").textContent).toBe("Loading...");
  });

  it("page buttons go to their page unless it is shown; the logo goes home", async () => {
    await toShell();
    expect(button("Home").disabled).toBe(true);
    fireEvent.click(button("Settings"));
    expect(useAppStore.getState().currentPage).toBe("settings");
    advance(200);
    expect(button("Settings").disabled).toBe(true);
    expect(button("Settings").getAttribute("aria-current")).toBe("page");
    fireEvent.click(button("Home"));
    expect(useAppStore.getState().currentPage).toBe("main");
  });

  it.each([
    ["launching", () => useAppStore.getState().setGameStatus("launching")],
    ["running", () => useAppStore.getState().setGameStatus("running")],
    ["verifying", () => useAppStore.getState().setAutoVerifying(true)],
  ])("while %s the page buttons do nothing; Minimize and Close still work", async (_n, busy) => {
    await toShell();
    // Shown, so that it is a button to press at all.
    fireEvent.keyDown(window, { key: "d", ctrlKey: true });
    act(() => useAppStore.getState().setPage("settings"));
    act(busy);
    for (const name of ["Home", "Settings", "Diagnostics"]) {
      expect(button(name).disabled).toBe(true);
      fireEvent.click(button(name));
    }
    expect(useAppStore.getState().currentPage).toBe("settings");
    fireEvent.click(button("Minimize"));
    fireEvent.click(button("Close"));
    expect(bridge.commandNames().filter((c) => c.startsWith("plugin:window|"))).toEqual(["plugin:window|minimize", "plugin:window|close"]);
    expect(bridge.callsOf("plugin:window|close")).toEqual([{ label: "main" }]);
  });

  it("Ctrl+D toggles the Diagnostics button without changing the page", async () => {
    await toShell();
    const holder = screen.getByTestId("diagnostics-holder");
    // Hidden, it is out of the focus order and of what is read out.
    const hidden = () => ({ cls: holder.classList.contains("is-hidden"), inert: holder.hasAttribute("inert"), aria: holder.getAttribute("aria-hidden") });
    expect(hidden()).toEqual({ cls: true, inert: true, aria: "true" });
    expect(fireEvent.keyDown(window, { key: "d", ctrlKey: true })).toBe(false);
    expect(hidden()).toEqual({ cls: false, inert: false, aria: "false" });
    fireEvent.keyDown(window, { key: "D", ctrlKey: true, shiftKey: true });
    expect(hidden()).toEqual({ cls: true, inert: true, aria: "true" });
    expect(useAppStore.getState().currentPage).toBe("main");
  });

  it("a press on the bar drags the window, one on a button does not", async () => {
    bridge.refuse("plugin:window|start_dragging", "no pointer");
    await toShell();
    fireEvent.mouseDown(button("Settings"));
    fireEvent.mouseDown(screen.getByTestId("titlebar"), { button: 2 });
    expect(bridge.callsOf("plugin:window|start_dragging")).toHaveLength(0);
    fireEvent.mouseDown(screen.getByText("SORVEL LAUNCHER"));
    expect(bridge.callsOf("plugin:window|start_dragging")).toEqual([{ label: "main" }]);
  });
});

describe("LaunchOverlay", () => {
  const overlay = () => screen.queryByTestId("launch-overlay");
  // The overlay loads the player and its data on demand; loaded once here, a
  // test's first launch finds them in a task, whichever test runs first.
  beforeAll(async () => {
    await Promise.all([import("lottie-web/build/player/lottie_light"), import("../../app/media/launch-animation.json")]);
  });

  it("fades in on launching, keeps through a short return to idle, and goes 700 ms after", async () => {
    await toShell();
    expect(overlay()).toBeNull();
    act(() => useAppStore.getState().setGameStatus("launching"));
    expect(overlay()!.style.opacity).toBe("0");
    advance(40);
    expect(overlay()!.style.opacity).toBe("1");
    await settle();
    expect(lottie.loadAnimation).toHaveBeenCalledWith(expect.objectContaining({ loop: true, autoplay: true, renderer: "svg" }));
    expect(screen.getByText("Launching Game")).toBeTruthy();
    expect(screen.queryByText(/Destination/)).toBeNull();

    act(() => useAppStore.getState().setGameStatus("idle"));
    expect(overlay()!.style.opacity).toBe("0");
    advance(500);
    act(() => useAppStore.getState().setGameStatus("launching"));
    advance(1000);
    expect(overlay()!.style.opacity).toBe("1");

    act(() => useAppStore.getState().setGameStatus("running"));
    advance(699);
    expect(overlay()).not.toBeNull();
    advance(1);
    expect(overlay()).toBeNull();
  });

  it("names the destination when a server is selected", async () => {
    useServerStore.getState().selectServer({ id: "s", name: "Night Circuit", ip: "http://s", category: "Race" });
    await toShell();
    act(() => useAppStore.getState().setGameStatus("launching"));
    expect(within(screen.getByTestId("launch-overlay")).getByText("Night Circuit").parentElement!.textContent).toBe("Destination Night Circuit");
  });
});

describe("BackgroundSlideshow", () => {
  const layers = () => screen.getAllByTestId("slide-layer");
  const shown = () => layers().find((l) => l.dataset.visible === "true")!.dataset.image;

  it("plans zoom 1.15-1.30 and drift within 4 %", () => {
    for (const r of [0, 0.5, 0.999]) {
      const p = makePlan(3, 7, () => r);
      expect(p.endScale).toBeCloseTo(1.15 + 0.15 * r);
      expect(Math.abs(p.endX)).toBeLessThanOrEqual(4);
      expect(Math.abs(p.endY)).toBeLessThanOrEqual(4);
    }
  });

  it("fades in after the first image and shows the images in order every 15 s", async () => {
    await toShell();
    expect(screen.getByTestId("slideshow").style.opacity).toBe("1");
    expect(shown()).toBe("/imgs/01.png");
    const order = [];
    for (let i = 0; i < 11; i++) {
      advance(15000);
      await settle();
      advance(100);
      order.push(shown());
    }
    expect(order).toEqual([2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2].map((n) => `/imgs/${String(n).padStart(2, "0")}.png`));
  });

  it("switches even when an image fails to load", async () => {
    failing.add("/imgs/02.png");
    failing.add("/imgs/01.png");
    await toShell();
    expect(screen.getByTestId("slideshow").style.opacity).toBe("1");
    advance(15000);
    await settle();
    advance(100);
    expect(shown()).toBe("/imgs/02.png");
  });

  const scale = (el: HTMLElement) => Number(/^scale\(([\d.]+)\)/.exec(el.style.transform)?.[1] ?? NaN);
  const visibleLayer = () => layers().find((l) => l.dataset.visible === "true")!;

  it("zooms the visible layer in steps and cross-fades over 4 s with ease-in-out", async () => {
    await toShell();
    const a = visibleLayer();
    const first = scale(a);
    advance(5000);
    expect(scale(a)).toBeGreaterThan(first);
    expect(a.style.transform).toMatch(/^scale\([\d.]+\) translate\(-?[\d.]+%,-?[\d.]+%\)$/);
    advance(10000);
    await settle();
    advance(60);
    const b = visibleLayer();
    expect(b).not.toBe(a);
    const opacities = [];
    for (let t = 0; t < 4000; t += 1000) {
      opacities.push([Number(b.style.opacity), Number(a.style.opacity)]);
      advance(1000);
    }
    opacities.push([Number(b.style.opacity), Number(a.style.opacity)]);
    expect(opacities[0][0]).toBeLessThan(0.05);
    expect(opacities[2][0]).toBeCloseTo(0.5, 1);
    expect(opacities[4]).toEqual([1, 0]);
    // Eased: slow at both ends, so the first quarter moves less than the second.
    expect(opacities[1][0] - opacities[0][0]).toBeLessThan(opacities[2][0] - opacities[1][0]);
    for (const [shown, leaving] of opacities) expect(shown + leaving).toBeCloseTo(1, 5);
  });

  it("game-running stops switching and zoom; game-exited resumes both", async () => {
    await toShell();
    advance(3000);
    expect(scale(layers()[0])).toBeGreaterThan(1.01);
    act(() => bridge.emit("game-running", null));
    expect(layers().every((l) => l.style.transform === "none")).toBe(true);
    advance(45000);
    await settle();
    expect(shown()).toBe("/imgs/01.png");
    expect(layers().every((l) => l.style.transform === "none")).toBe(true);
    act(() => bridge.emit("game-exited", 0));
    advance(1000);
    // The zoom starts over: 1 s into 19 s of at most +0.30.
    expect(scale(layers()[0])).toBeGreaterThan(1);
    expect(scale(layers()[0])).toBeLessThan(1.02);
    advance(14000);
    await settle();
    advance(100);
    expect(shown()).toBe("/imgs/02.png");
  });

  it("a static background at start is one random image; turning it off starts zoom and switching", async () => {
    vi.spyOn(Math, "random").mockReturnValue(0.55);
    useSettingsStore.getState().setSettings({ disableSlideshow: true });
    await toShell();
    expect(shown()).toBe("/imgs/06.png");
    expect(layers().every((l) => l.style.transform === "none")).toBe(true);
    advance(30000);
    await settle();
    expect(shown()).toBe("/imgs/06.png");
    act(() => useSettingsStore.getState().setSettings({ disableSlideshow: false }));
    advance(2000);
    expect(scale(layers()[0])).toBeGreaterThan(1);
    advance(13000);
    await settle();
    advance(100);
    expect(shown()).toBe("/imgs/02.png");
  });

  // A decode's answer passes through a few promises before the layer has it.
  const decoded = async () => {
    for (let i = 0; i < 5; i++) await settle();
  };

  /**
   * Workers answer each image with what `answer` gives for its file name
   * (undefined: no answer at all); the page's own fetches are recorded.
   */
  function fakeDecoding(answer: (name: string) => "bitmap" | "failed" | "missing" | undefined) {
    const seen = {
      workers: [] as string[],
      terminated: [] as string[],
      pageFetches: [] as string[],
      bitmaps: [] as { close: () => void }[],
    };
    const bitmap = () => {
      const b = { width: 1280, height: 720, close: vi.fn() };
      seen.bitmaps.push(b);
      return b;
    };
    class FakeWorker {
      onmessage: ((e: { data: unknown }) => void) | null = null;
      onerror: (() => void) | null = null;
      private name = "";
      postMessage({ src }: { src: string }) {
        this.name = src.split("/").pop()!;
        seen.workers.push(this.name);
        const a = answer(this.name);
        if (a === undefined) return;
        void Promise.resolve().then(() =>
          this.onmessage?.({ data: a === "bitmap" ? { bitmap: bitmap() } : { bitmap: null, failed: a === "failed" } }),
        );
      }
      terminate() {
        seen.terminated.push(this.name);
      }
    }
    vi.stubGlobal("Worker", FakeWorker);
    vi.stubGlobal("createImageBitmap", vi.fn(async () => bitmap()));
    vi.stubGlobal("fetch", async (src: string) => {
      seen.pageFetches.push(src);
      return { ok: true, blob: async () => new Blob([]) };
    });
    // jsdom draws nothing; the layer then keeps its canvas blank.
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    slideDecoding.workerFailed = false;
    return seen;
  }

  afterEach(() => {
    slideDecoding.workerFailed = false;
  });

  const nextSlide = async (ms = 15000) => {
    advance(ms);
    await decoded();
    advance(100);
  };

  it("decodes each background in a worker; a worker that cannot is replaced by the page for good", async () => {
    const answers: Record<string, "bitmap" | "failed"> = { "01.png": "bitmap", "02.png": "failed", "03.png": "bitmap" };
    const seen = fakeDecoding((name) => answers[name] ?? "missing");
    await toShell();
    expect(seen.workers).toEqual(["01.png"]);
    expect(layers()[0].querySelector("canvas")).not.toBeNull();
    for (let i = 0; i < 3; i++) await nextSlide();
    // 02 failed in its worker and was decoded by the page; from then on the page decodes.
    expect(seen.workers).toEqual(["01.png", "02.png"]);
    expect(seen.terminated).toEqual(seen.workers);
    expect(seen.pageFetches).toEqual(["/imgs/02.png", "/imgs/03.png", "/imgs/04.png"]);
    expect(shown()).toBe("/imgs/04.png");
  });

  it("a layer holds its image in one buffer and lets it go at once when it gets its next image", async () => {
    const seen = fakeDecoding(() => "bitmap");
    const g = { transferFromImageBitmap: vi.fn() };
    vi.mocked(HTMLCanvasElement.prototype.getContext).mockImplementation(((kind: string) =>
      kind === "bitmaprenderer" ? g : null) as typeof HTMLCanvasElement.prototype.getContext);
    await toShell();
    const first = layers()[0].querySelector("canvas")!;
    // The canvas takes the bitmap's pixels over; the zoom is the layer's transform.
    expect(g.transferFromImageBitmap).toHaveBeenCalledWith(seen.bitmaps[0]);
    expect([first.width, first.height]).toEqual([1280, 720]);
    advance(3000);
    expect(scale(layers()[0])).toBeGreaterThan(1);
    await nextSlide(); // 02 fades in on the other layer; 01 stays under it
    expect(first.isConnected).toBe(true);
    expect(seen.bitmaps[0].close).not.toHaveBeenCalled();
    await nextSlide(); // 03 takes 01's layer
    expect(shown()).toBe("/imgs/03.png");
    expect(first.isConnected).toBe(false);
    expect([first.width, first.height]).toEqual([0, 0]);
    expect(g.transferFromImageBitmap).toHaveBeenCalledWith(null);
    expect(seen.bitmaps[0].close).toHaveBeenCalledTimes(1);
    expect(seen.bitmaps[1].close).not.toHaveBeenCalled();
  });

  it("a worker that does not answer is ended; the page decodes that image and keeps using workers", async () => {
    const seen = fakeDecoding((name) => (name === "02.png" ? undefined : "bitmap"));
    await toShell();
    await nextSlide();
    expect(shown()).toBe("/imgs/01.png"); // 02 still waits for its worker
    await nextSlide(WORKER_DECODE_TIMEOUT_MS);
    expect(shown()).toBe("/imgs/02.png");
    expect(seen.pageFetches).toEqual(["/imgs/02.png"]);
    expect(seen.terminated).toEqual(["01.png", "02.png"]);
    await nextSlide();
    expect(shown()).toBe("/imgs/03.png");
    expect(seen.workers).toEqual(["01.png", "02.png", "03.png"]);
    expect(slideDecoding.workerFailed).toBe(false);
  });

  it("a file missing in the worker still switches, and keeps the worker", async () => {
    const seen = fakeDecoding(() => "missing");
    await toShell();
    expect(screen.getByTestId("slideshow").style.opacity).toBe("1");
    await nextSlide();
    expect(shown()).toBe("/imgs/02.png");
    expect(seen.workers).toEqual(["01.png", "02.png"]);
    expect(seen.pageFetches).toEqual([]);
    expect(slideDecoding.workerFailed).toBe(false);
  });

  it("asks for no steps while disabled, for the game, or while the page is hidden", async () => {
    const { BackgroundSlideshow } = await import("./BackgroundSlideshow");
    const view = render(<BackgroundSlideshow disabled={true} />);
    await settle();
    // Only the 15 s switch timer, which does nothing while disabled.
    expect(vi.getTimerCount()).toBe(1);
    view.rerender(<BackgroundSlideshow disabled={false} />);
    expect(vi.getTimerCount()).toBe(2);
    act(() => bridge.emit("game-running", null));
    expect(vi.getTimerCount()).toBe(1);
    act(() => bridge.emit("game-exited", 0));
    expect(vi.getTimerCount()).toBe(2);

    let state: DocumentVisibilityState = "hidden";
    const spy = vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state);
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    advance(1000);
    const before = layers()[0].style.transform;
    const image = shown();
    advance(5000);
    expect(layers()[0].style.transform).toBe(before);
    expect(vi.getTimerCount()).toBe(1);
    // No switch while hidden either (the switch is due at 15 s): the next image waits for the page to be seen.
    advance(9000);
    await settle();
    advance(100);
    expect(shown()).toBe(image);
    state = "visible";
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    expect(layers()[0].style.transform).not.toBe(before);
    expect(vi.getTimerCount()).toBe(2);
    spy.mockRestore();
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("clean-up of mods", () => {
  it("runs once per run with a stored folder, during the splash", async () => {
    localStorage.setItem(STORAGE_KEYS.settings, JSON.stringify({ state: { settings: { installationDirectory: "/games/world" } }, version: 1 }));
    useSettingsStore.setState({ settings: createSettingsStore().getState().settings });
    render(<LauncherApp />);
    expect(bridge.callsOf("clean_mods")).toEqual([{ gamePath: "/games/world" }]);
    act(() => useSettingsStore.getState().setSettings({ installationDirectory: "/games/other" }));
    advance(2700);
    expect(bridge.callsOf("clean_mods")).toHaveLength(1);
  });

  it("runs when the first folder is chosen, and not again", async () => {
    bridge.refuse("clean_mods", "ignored");
    await toShell();
    expect(bridge.callsOf("clean_mods")).toHaveLength(0);
    act(() => useSettingsStore.getState().setSettings({ installationDirectory: "/a" }));
    act(() => useSettingsStore.getState().setSettings({ installationDirectory: "/b" }));
    expect(bridge.callsOf("clean_mods")).toEqual([{ gamePath: "/a" }]);
  });
});
