// The page may be scaled down as a whole (scale.js). Fixed elements are then
// laid out in the root's unscaled coordinates, while element rectangles come
// in window coordinates: divide by the scale to place one at the other.

export function rootScale(): number {
  const root = document.documentElement;
  const width = root.offsetWidth;
  if (!width) return 1;
  const s = root.getBoundingClientRect().width / width;
  return Number.isFinite(s) && s > 0 ? s : 1;
}

/** A window-coordinate length or position in the root's own coordinates. */
export function toRoot(value: number, scale = rootScale()): number {
  return value / scale;
}
