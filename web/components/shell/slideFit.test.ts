// jsdom's Blob cannot hand out its bytes; the engine's and Node's can.
import { Blob } from "node:buffer";
import { afterEach, describe, expect, it, vi } from "vitest";
import { coverSize, fitBlob, pngSize } from "./slideFit";

function pngHead(w: number, h: number, chunk = "IHDR"): Uint8Array {
  const b = new Uint8Array(24);
  b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  b.set([0, 0, 0, 13], 8);
  b.set([...chunk].map((c) => c.charCodeAt(0)), 12);
  const v = new DataView(b.buffer);
  v.setUint32(16, w);
  v.setUint32(20, h);
  return b;
}

describe("background fitting", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    // image, area -> scaled copy
    [[1920, 1080], [1280, 680], [1280, 720]],
    [[1920, 1080], [1000, 720], [1280, 720]],
    [[1920, 1080], [2560, 1440], [1920, 1080]], // never enlarged
    [[1920, 1080], [1920, 1080], [1920, 1080]],
    [[1080, 1920], [1280, 720], [1080, 1920]],
    [[1080, 1920], [540, 720], [540, 960]],
    [[1920, 1080], [1, 1], [2, 1]],
  ])("covers %j over an area of %j with %j", (img, area, want) => {
    expect(coverSize(img[0], img[1], area[0], area[1])).toEqual(want);
  });

  it("has no size for an empty image or area", () => {
    expect(coverSize(0, 1080, 1280, 720)).toBeNull();
    expect(coverSize(1920, 1080, 0, 720)).toBeNull();
  });

  it("reads a PNG's size from its header and nothing else", () => {
    expect(pngSize(pngHead(1920, 1080))).toEqual([1920, 1080]);
    expect(pngSize(pngHead(1920, 1080, "IDAT"))).toBeNull();
    expect(pngSize(pngHead(0, 1080))).toBeNull();
    expect(pngSize(pngHead(1920, 1080).subarray(0, 23))).toBeNull();
    const jpeg = pngHead(1920, 1080);
    jpeg[0] = 0xff;
    expect(pngSize(jpeg)).toBeNull();
  });

  it("decodes a PNG straight into its scaled copy, anything else whole and then scaled", async () => {
    const calls: unknown[][] = [];
    vi.stubGlobal("createImageBitmap", async (...args: unknown[]) => {
      calls.push(args);
      const o = args[1] as ImageBitmapOptions | undefined;
      return { width: o?.resizeWidth ?? 1920, height: o?.resizeHeight ?? 1080, close: vi.fn() };
    });
    const png = new Blob([pngHead(1920, 1080), new Uint8Array(100)]) as unknown as globalThis.Blob;
    const a = await fitBlob(png, 1280, 680);
    expect(calls).toEqual([[png, { resizeWidth: 1280, resizeHeight: 720, resizeQuality: "high" }]]);
    expect([a?.width, a?.height]).toEqual([1280, 720]);

    calls.length = 0;
    await fitBlob(png, 1920, 1080);
    expect(calls).toEqual([[png]]); // already the size: no scaling

    calls.length = 0;
    const other = new Blob([new Uint8Array(100)]) as unknown as globalThis.Blob;
    const b = await fitBlob(other, 1280, 680);
    expect(calls).toHaveLength(2);
    expect(calls[1][1]).toEqual({ resizeWidth: 1280, resizeHeight: 720, resizeQuality: "high" });
    expect((calls[1][0] as ImageBitmap).close).toHaveBeenCalled(); // the whole decode is let go
    expect([b?.width, b?.height]).toEqual([1280, 720]);

    calls.length = 0;
    expect(await fitBlob(png, 0, 0)).toBeNull();
    expect(calls).toEqual([]);
  });
});
