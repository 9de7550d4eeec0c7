/**
 * Decodes a background from its bytes into a copy scaled once to cover
 * `width` x `height` device pixels (never enlarged). A PNG's size is read from
 * its header, so the file is decoded straight into the scaled copy; any other
 * format is decoded whole first, then scaled.
 */
export async function fitBlob(blob: Blob, width: number, height: number): Promise<ImageBitmap | null> {
  if (width < 1 || height < 1) return null;
  const size = pngSize(new Uint8Array(await blob.slice(0, 24).arrayBuffer()));
  if (size) {
    const fit = coverSize(size[0], size[1], width, height);
    if (!fit) return null;
    if (fit[0] === size[0] && fit[1] === size[1]) return createImageBitmap(blob);
    return createImageBitmap(blob, { resizeWidth: fit[0], resizeHeight: fit[1], resizeQuality: "high" });
  }
  const full = await createImageBitmap(blob);
  try {
    const fit = coverSize(full.width, full.height, width, height);
    if (!fit) return null;
    return await createImageBitmap(full, { resizeWidth: fit[0], resizeHeight: fit[1], resizeQuality: "high" });
  } finally {
    full.close();
  }
}

/** The image's size scaled down, keeping its aspect, until it just covers the area. */
export function coverSize(w: number, h: number, areaW: number, areaH: number): [number, number] | null {
  if (!(w > 0 && h > 0 && areaW > 0 && areaH > 0)) return null;
  const k = Math.min(1, Math.max(areaW / w, areaH / h));
  return [Math.max(1, Math.round(w * k)), Math.max(1, Math.round(h * k))];
}

/** Width and height from a PNG's signature and IHDR chunk, or null. */
export function pngSize(head: Uint8Array): [number, number] | null {
  const sig = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (head.length < 24 || sig.some((b, i) => head[i] !== b)) return null;
  if (String.fromCharCode(...head.subarray(12, 16)) !== "IHDR") return null;
  const view = new DataView(head.buffer, head.byteOffset, head.byteLength);
  const w = view.getUint32(16);
  const h = view.getUint32(20);
  return w > 0 && h > 0 ? [w, h] : null;
}
