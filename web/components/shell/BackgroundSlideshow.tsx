import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useNativeEvent } from "../../state/nativeEvents";
import type { DecodeAnswer, DecodeRequest } from "./slideDecoder.worker";
import { fitBlob } from "./slideFit";

export const SLIDE_INTERVAL_MS = 15000;
export const SLIDE_FADE_MS = 4000;
export const SLIDE_COUNT = 10;
const SHOW_DELAY_MS = 50;
const ZOOM_MS = SLIDE_INTERVAL_MS + SLIDE_FADE_MS;
/**
 * The zoom and the cross-fade move in steps this far apart. Each step
 * composites the whole main area again, which costs about 45 ms of CPU
 * without a GPU; at two steps a second the corners of a 1000 px wide area
 * move 2-5 px a step. The zoom is the layer's CSS transform.
 */
export const SLIDE_STEP_MS = 500;

export const slideImage = (index: number) => `/imgs/${String(index + 1).padStart(2, "0")}.png`;

export interface SlidePlan {
  index: number;
  key: number;
  endScale: number;
  endX: number;
  endY: number;
}

/** A slide zooms from 1 to 1.15-1.30 and drifts by up to 4 % each way. */
export function makePlan(index: number, key: number, random: () => number = Math.random): SlidePlan {
  return {
    index,
    key,
    endScale: 1.15 + 0.15 * random(),
    endX: (random() - 0.5) * 8,
    endY: (random() - 0.5) * 8,
  };
}

/** The layer's zoom `elapsed` ms in: linear, holding the end; x and y in % of the layer. */
export function zoomAt(plan: SlidePlan, elapsed: number): { scale: number; x: number; y: number } {
  const p = Math.min(1, Math.max(0, elapsed / ZOOM_MS));
  return { scale: 1 + (plan.endScale - 1) * p, x: plan.endX * p, y: plan.endY * p };
}

export const zoomCss = (z: { scale: number; x: number; y: number }) =>
  `scale(${z.scale.toFixed(4)}) translate(${z.x.toFixed(3)}%,${z.y.toFixed(3)}%)`;

/** CSS ease-in-out, cubic-bezier(0.42, 0, 0.58, 1), at progress p. */
export function easeInOut(p: number): number {
  if (p <= 0) return 0;
  if (p >= 1) return 1;
  // Solve x(t) = p for t by bisection; y(t) is the eased value.
  const bez = (t: number, a: number, b: number) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 30; i++) {
    const mid = (lo + hi) / 2;
    if (bez(mid, 0.42, 0.58) < p) lo = mid;
    else hi = mid;
  }
  return bez((lo + hi) / 2, 0, 1);
}

/**
 * Loads an image and calls back once it has loaded or failed. Where the page
 * can, it hands over a copy scaled once to cover `size` device pixels, so each
 * repaint draws a window-sized bitmap instead of scaling 1920 x 1080. The file
 * is then decoded from its bytes, not through an image element, so no
 * full-size decoded copy stays in the engine's image cache; a worker does the
 * decoding where there is one, so the page's thread never waits for it.
 */
function preload(src: string, size: () => [number, number], done: (bitmap: ImageBitmap | null) => void): () => void {
  let live = true;
  const finish = (bitmap: ImageBitmap | null) => {
    if (live) done(bitmap);
    else bitmap?.close();
    live = false;
  };
  if (canFit()) {
    const [w, h] = size();
    decode(src, w, h).then(finish, () => finish(null));
  } else {
    const img = new Image();
    img.onload = () => finish(null);
    img.onerror = () => finish(null);
    img.src = src;
  }
  return () => {
    live = false;
  };
}

const canFit = () => typeof createImageBitmap === "function" && typeof fetch === "function";

// `workerFailed` is set once the page's thread decodes what a worker could not:
// the page does it from then on.
export const slideDecoding = {
  workerFailed: false,
  inWorker: 0,
};

async function decode(src: string, width: number, height: number): Promise<ImageBitmap | null> {
  if (slideDecoding.workerFailed || typeof Worker !== "function") return decodeHere(src, width, height);
  const got = await decodeInWorker(new URL(src, location.href).href, width, height);
  // A slow worker (a busy machine) is no reason to give workers up.
  if (got === "timed out") return decodeHere(src, width, height);
  if (got !== "failed") {
    slideDecoding.inWorker += 1;
    return got;
  }
  const bitmap = await decodeHere(src, width, height);
  slideDecoding.workerFailed = true;
  return bitmap;
}

async function decodeHere(src: string, width: number, height: number): Promise<ImageBitmap | null> {
  const res = await fetch(src);
  if (!res.ok) throw new Error(res.statusText);
  return fitBlob(await res.blob(), width, height);
}

/** A worker that has not answered by then is ended and the page decodes the image itself. */
export const WORKER_DECODE_TIMEOUT_MS = 10000;

/** One worker per image, ended with its answer, so nothing stays behind between switches. */
function decodeInWorker(src: string, width: number, height: number): Promise<ImageBitmap | null | "failed" | "timed out"> {
  return new Promise((resolve) => {
    let worker: Worker;
    try {
      worker = new Worker(new URL("./slideDecoder.worker.ts", import.meta.url));
    } catch {
      return resolve("failed");
    }
    const end = (answer: ImageBitmap | null | "failed" | "timed out") => {
      clearTimeout(timer);
      worker.terminate();
      resolve(answer);
    };
    const timer = setTimeout(() => end("timed out"), WORKER_DECODE_TIMEOUT_MS);
    worker.onmessage = ({ data }: MessageEvent<DecodeAnswer>) => end(data.failed ? "failed" : data.bitmap);
    worker.onerror = () => end("failed");
    worker.postMessage({ src, width, height } satisfies DecodeRequest);
  });
}

/**
 * Shows a fitted bitmap: the canvas takes its pixels over (no copy), so a
 * layer holds its image in one buffer. The zoom is the layer's transform,
 * which the engine applies when it composites the layer, without repainting it.
 */
function FittedImage({ bitmap }: { bitmap: ImageBitmap }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useLayoutEffect(() => {
    const canvas = ref.current;
    const g = canvas?.getContext("bitmaprenderer");
    // The layer shows another image once this one is gone: its pixels go at
    // once (a detached canvas keeps them until collected).
    const release = () => {
      bitmap.close();
      if (!canvas) return;
      g?.transferFromImageBitmap(null);
      canvas.width = 0;
      canvas.height = 0;
    };
    if (!canvas || !g) return release;
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    g.transferFromImageBitmap(bitmap);
    return release;
  }, [bitmap]);
  return <canvas ref={ref} className="slide-image" />;
}

interface Layer {
  plan: SlidePlan;
  // undefined: not loaded yet; null: no scaled copy, the layer draws the file.
  bitmap?: ImageBitmap | null;
}

export function BackgroundSlideshow({ disabled }: { disabled: boolean }) {
  const [layers, setLayers] = useState<[Layer, Layer]>(() => {
    const a = makePlan(disabled ? Math.floor(Math.random() * SLIDE_COUNT) : 0, 0);
    const b = makePlan(1, 1);
    return [
      { plan: a },
      { plan: b },
    ];
  });
  const [visible, setVisible] = useState<0 | 1>(0);
  const [loaded, setLoaded] = useState(false);
  const [gameRunning, setGameRunning] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const els = useRef<(HTMLDivElement | null)[]>([null, null]);

  useNativeEvent("game-running", () => setGameRunning(true));
  useNativeEvent("game-exited", () => setGameRunning(false));

  const paused = disabled || gameRunning;
  const pausedRef = useRef(paused);
  pausedRef.current = paused;

  const size = (): [number, number] => {
    const r = root.current?.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    return r ? [Math.ceil(r.width * dpr), Math.ceil(r.height * dpr)] : [0, 0];
  };

  // The first image decides when the slideshow fades in.
  useEffect(
    () =>
      preload(slideImage(layers[0].plan.index), size, (bitmap) => {
        setLayers((l) => (l[0].plan.key === 0 ? [{ ...l[0], bitmap }, l[1]] : l));
        setLoaded(true);
      }),
    [],
  );

  useEffect(() => {
    let nextIndex = 1;
    let nextKey = 2;
    let hidden: 0 | 1 = 1;
    let timer: ReturnType<typeof setTimeout>;
    let cancelLoad = () => {};
    const schedule = () => {
      timer = setTimeout(tick, SLIDE_INTERVAL_MS);
    };
    const tick = () => {
      // A hidden page (minimised window) does not decode the next image for nobody.
      if (pausedRef.current || document.visibilityState === "hidden") return schedule();
      const plan = makePlan(nextIndex, nextKey);
      cancelLoad = preload(slideImage(plan.index), size, (bitmap) => {
        const target = hidden;
        setLayers((l) => (target === 0 ? [{ plan, bitmap }, l[1]] : [l[0], { plan, bitmap }]));
        timer = setTimeout(() => {
          setVisible(target);
          hidden = target === 0 ? 1 : 0;
          schedule();
        }, SHOW_DELAY_MS);
        nextIndex = (nextIndex + 1) % SLIDE_COUNT;
        nextKey += 1;
      });
    };
    schedule();
    return () => {
      clearTimeout(timer);
      cancelLoad();
    };
  }, []);

  // Zoom and cross-fade, stepped: a layer's zoom starts when its plan arrives
  // (or when the pause ends), a fade when the visible layer changes. Nothing
  // ticks while paused or while the page is hidden.
  const zoomFrom = useRef(new Map<number, number>());
  const fadeFrom = useRef(-Infinity);
  const shownRef = useRef(visible);
  if (shownRef.current !== visible) {
    shownRef.current = visible;
    fadeFrom.current = performance.now();
  }
  const layersRef = useRef(layers);
  layersRef.current = layers;

  // Drawn before the browser paints, so a new layer never shows unfaded.
  useLayoutEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const draw = () => {
      const now = performance.now();
      if (pausedRef.current) {
        zoomFrom.current.clear();
        fadeFrom.current = -Infinity;
      }
      const fade = easeInOut((now - fadeFrom.current) / SLIDE_FADE_MS);
      let moving = fade < 1;
      layersRef.current.forEach((layer, i) => {
        const el = els.current[i];
        if (!el) return;
        const opacity = i === shownRef.current ? fade : 1 - fade;
        el.style.opacity = String(opacity);
        if (pausedRef.current) {
          el.style.transform = "none";
          return;
        }
        const from = zoomFrom.current.get(layer.plan.key) ?? now;
        zoomFrom.current.set(layer.plan.key, from);
        el.style.transform = zoomCss(zoomAt(layer.plan, now - from));
        // The hidden layer is not seen: its zoom needs no steps of its own.
        if (now - from < ZOOM_MS && (i === shownRef.current || fade < 1)) moving = true;
      });
      return moving && !pausedRef.current;
    };
    const step = () => {
      timer = undefined;
      if (draw() && document.visibilityState !== "hidden") timer = setTimeout(step, SLIDE_STEP_MS);
    };
    const onVisibility = () => {
      if (timer === undefined && document.visibilityState !== "hidden") step();
    };
    step();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      if (timer !== undefined) clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [paused, layers, visible]);

  return (
    <div ref={root} className="slideshow" style={{ opacity: loaded ? 1 : 0 }} data-testid="slideshow" data-paused={paused}>
      {layers.map((layer, i) => (
        <div
          key={layer.plan.key}
          ref={(el) => {
            els.current[i] = el;
          }}
          className="slide-layer"
          data-testid="slide-layer"
          data-image={slideImage(layer.plan.index)}
          data-visible={visible === i}
          style={{
            // A layer that will get a scaled copy does not have the engine decode the file for it meanwhile.
            backgroundImage:
              layer.bitmap || (layer.bitmap === undefined && canFit()) ? undefined : `url(${slideImage(layer.plan.index)})`,
            zIndex: visible === i ? 2 : 1,
          }}
        >
          {layer.bitmap && <FittedImage bitmap={layer.bitmap} />}
        </div>
      ))}
      <div className="slideshow-tint" />
    </div>
  );
}
