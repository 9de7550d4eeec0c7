// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import source from "../public/show.js?raw";

// public/show.js runs as a plain script after the served splash; run it here
// against a stand-in window, bridge, font set and document.

type Fonts = { load?: (font: string) => Promise<unknown> } | undefined;

interface Stage {
  bridge?: boolean;
  fonts?: Fonts;
  /** How show_window answers: at once, with a refusal, or never. */
  show?: "ok" | "refused" | "never";
  /** The page script named by the built page (data-app); none in a plain run. */
  app?: string;
}

function stage({ bridge = true, fonts, show = "ok", app }: Stage) {
  const calls: [string, unknown][] = [];
  const scripts: { type: string; src: string; crossOrigin: string | null }[] = [];
  const frames: (() => void)[] = [];
  const ipc = {
    invoke: (cmd: string, args: unknown) => {
      calls.push([cmd, args]);
      if (show === "refused") return Promise.reject("window layer broke");
      return show === "never" ? new Promise(() => {}) : Promise.resolve(null);
    },
  };
  const fakeWindow = { ...(bridge ? { __SORVEL_IPC__: ipc } : {}), requestAnimationFrame: (f: () => void) => frames.push(f) };
  const fakeDocument = {
    fonts,
    currentScript: { getAttribute: (name: string) => (name === "data-app" ? (app ?? null) : null) },
    createElement: () => ({ type: "", src: "", crossOrigin: null }),
    body: { appendChild: (s: (typeof scripts)[number]) => scripts.push(s) },
  };
  new Function("window", "document", source)(fakeWindow, fakeDocument);
  const frame = () => frames.splice(0).forEach((f) => f());
  return { calls, scripts, frame };
}

const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

describe("show.js", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each<[string, Fonts]>([
    ["the font has loaded", { load: () => Promise.resolve([]) }],
    ["the font failed to load", { load: () => Promise.reject(new Error("no font")) }],
    ["the page has no font set", undefined],
  ])("asks for the window once when %s", async (_, fonts) => {
    vi.useFakeTimers();
    const s = stage({ fonts });
    await tick();
    expect(s.calls).toEqual([["show_window", {}]]);
  });

  it("waits for the splash font before asking", async () => {
    vi.useFakeTimers();
    let loaded = () => {};
    const fonts = { load: (font: string) => (expect(font).toContain("Geist"), new Promise<void>((r) => (loaded = r))) };
    const s = stage({ fonts });
    await tick();
    expect(s.calls).toEqual([]);
    loaded();
    await tick();
    expect(s.calls).toEqual([["show_window", {}]]);
  });

  it("does nothing outside the launcher window and swallows a refusal", async () => {
    vi.useFakeTimers();
    const outside = stage({ bridge: false });
    const refused = stage({ show: "refused" });
    await tick(2000);
    expect(outside.calls).toEqual([]);
    expect(refused.calls).toEqual([["show_window", {}]]);
    expect([...outside.scripts, ...refused.scripts]).toEqual([]); // no page script named: nothing to start
  });

  it("starts the page script once, after the shown window's first frame", async () => {
    vi.useFakeTimers();
    const s = stage({ app: "/assets/index-abc.js" });
    await tick();
    expect(s.calls).toEqual([["show_window", {}]]);
    expect(s.scripts).toEqual([]);
    s.frame();
    expect(s.scripts).toEqual([]); // not inside the frame, but right after it
    await tick();
    expect(s.scripts).toEqual([{ type: "module", src: "/assets/index-abc.js", crossOrigin: "" }]);
    await tick(2000);
    expect(s.scripts).toHaveLength(1);
  });

  it.each<[string, Stage, number]>([
    ["outside the launcher window: at once", { bridge: false }, 0],
    ["the window refused: at once", { show: "refused" }, 0],
    ["shown but no frame drawn: after 500 ms", {}, 500],
    ["no answer to the request: after a second", { show: "never" }, 1000],
  ])("starts the page script all the same, %s", async (_, how, ms) => {
    vi.useFakeTimers();
    const s = stage({ ...how, app: "/assets/index-abc.js" });
    await tick();
    if (ms > 0) {
      await tick(ms - 1);
      expect(s.scripts).toEqual([]);
      await tick(1);
    }
    expect(s.scripts.map((x) => x.src)).toEqual(["/assets/index-abc.js"]);
    await tick(2000);
    expect(s.scripts).toHaveLength(1);
  });
});
