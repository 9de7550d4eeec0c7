// @vitest-environment node
import { describe, expect, it } from "vitest";
import source from "../public/scale.js?raw";

// public/scale.js runs as a plain script in the document head; run it here
// against a stand-in window and root element.

function runScale(width: number, height: number) {
  const listeners = new Map<string, () => void>();
  const fakeWindow = {
    innerWidth: width,
    innerHeight: height,
    addEventListener: (type: string, fn: () => void) => listeners.set(type, fn),
    removeEventListener: (type: string) => listeners.delete(type),
  };
  const style: Record<string, string> = {};
  const fakeDocument = { documentElement: { style } };
  new Function("window", "document", source)(fakeWindow, fakeDocument);
  return { style, fakeWindow, listeners };
}

describe("scale.js", () => {
  it.each([
    [1088, 612, "scale(0.85)"],
    [1280, 600, `scale(${600 / 720})`],
    [640, 720, "scale(0.5)"],
  ])("scales a %ix%i viewport by the smaller ratio", (w, h, transform) => {
    const { style } = runScale(w, h);
    expect(style).toEqual({
      width: "1280px",
      height: "720px",
      transform,
      transformOrigin: "top left",
      overflow: "hidden",
    });
  });

  it.each([
    [1280, 720],
    [1920, 1080],
  ])("leaves a %ix%i viewport alone", (w, h) => {
    const { style, listeners } = runScale(w, h);
    expect(style).toEqual({});
    expect(listeners.size).toBe(0);
  });

  it("waits for a real size when the window has none yet", () => {
    const { style, fakeWindow, listeners } = runScale(0, 0);
    expect(style).toEqual({});
    const onResize = listeners.get("resize");
    expect(onResize).toBeDefined();

    fakeWindow.innerWidth = 1088;
    fakeWindow.innerHeight = 612;
    onResize!();
    expect(style.transform).toBe("scale(0.85)");
    expect(listeners.has("resize")).toBe(false);
  });
});
