// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import source from "../public/show.js?raw";

// public/show.js runs as a plain script in the served page's head; run it here
// against a stand-in window, bridge, font loader and document.

/** The preloaded splash font: how loading it ends, or no preload (or no FontFace) at all. */
type Font = { load: (url: string) => Promise<unknown> } | undefined;

interface Stage {
  bridge?: boolean;
  font?: Font;
  /** How show_window answers: at once, with a refusal, or never. */
  show?: "ok" | "refused" | "never";
  /** The page script named by the built page (data-app); none in a plain run. */
  app?: string;
}

function stage({ bridge = true, font, show = "ok", app }: Stage) {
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
  const faces: string[] = [];
  class FontFace {
    constructor(
      family: string,
      private source: string,
    ) {
      faces.push(family);
    }
    load() {
      return font!.load(this.source);
    }
  }
  const fakeWindow = {
    ...(bridge ? { __SORVEL_IPC__: ipc } : {}),
    ...(font ? { FontFace } : {}),
    requestAnimationFrame: (f: () => void) => frames.push(f),
  };
  const preload = { href: "app://localhost/assets/geist-latin-wght-normal-x.woff2" };
  const fakeDocument = {
    querySelector: (q: string) => (q === 'link[rel="preload"][as="font"]' ? preload : null),
    currentScript: { getAttribute: (name: string) => (name === "data-app" ? (app ?? null) : null) },
    createElement: () => ({ type: "", src: "", crossOrigin: null }),
    head: { appendChild: (s: (typeof scripts)[number]) => scripts.push(s) },
  };
  new Function("window", "document", source)(fakeWindow, fakeDocument);
  const frame = () => frames.splice(0).forEach((f) => f());
  return { calls, scripts, frame, faces };
}

const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

describe("show.js", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each<[string, Font]>([
    ["the font has loaded", { load: () => Promise.resolve({}) }],
    ["the font failed to load", { load: () => Promise.reject(new Error("no font")) }],
    ["the page has no font loader", undefined],
  ])("asks for the window once when %s", async (_, font) => {
    vi.useFakeTimers();
    const s = stage({ font });
    await tick();
    expect(s.calls).toEqual([["show_window", {}]]);
  });

  it("waits for the preloaded splash font before asking, under a name of its own", async () => {
    vi.useFakeTimers();
    let loaded = () => {};
    const font = { load: (url: string) => (expect(url).toBe("url(app://localhost/assets/geist-latin-wght-normal-x.woff2)"), new Promise<void>((r) => (loaded = r))) };
    const s = stage({ font });
    await tick();
    expect(s.calls).toEqual([]);
    expect(s.faces).toEqual(["splash-preload"]);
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
