import { useEffect, useRef, useState } from "react";
import { useNativeEvent } from "../../state/nativeEvents";

export const SLIDE_INTERVAL_MS = 15000;
export const SLIDE_FADE_MS = 4000;
export const SLIDE_COUNT = 10;
const SHOW_DELAY_MS = 50;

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

const zoomName = (plan: SlidePlan) => `slide-zoom-${plan.key}`;
const zoomKeyframes = (plan: SlidePlan) =>
  `@keyframes ${zoomName(plan)}{from{transform:scale(1) translate(0%,0%)}` +
  `to{transform:scale(${plan.endScale.toFixed(4)}) translate(${plan.endX.toFixed(3)}%,${plan.endY.toFixed(3)}%)}}`;

/** Calls back once the image has loaded or failed. */
function preload(src: string, done: () => void): () => void {
  const img = new Image();
  let live = true;
  const finish = () => {
    if (live) done();
    live = false;
  };
  img.onload = finish;
  img.onerror = finish;
  img.src = src;
  return () => {
    live = false;
  };
}

export function BackgroundSlideshow({ disabled }: { disabled: boolean }) {
  const [layers, setLayers] = useState<[SlidePlan, SlidePlan]>(() => [
    makePlan(disabled ? Math.floor(Math.random() * SLIDE_COUNT) : 0, 0),
    makePlan(1, 1),
  ]);
  const [visible, setVisible] = useState<0 | 1>(0);
  const [loaded, setLoaded] = useState(false);
  const [gameRunning, setGameRunning] = useState(false);

  useNativeEvent("game-running", () => setGameRunning(true));
  useNativeEvent("game-exited", () => setGameRunning(false));

  const paused = disabled || gameRunning;
  const pausedRef = useRef(paused);
  pausedRef.current = paused;

  // The first image decides when the slideshow fades in.
  useEffect(() => preload(slideImage(layers[0].index), () => setLoaded(true)), []);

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
      if (pausedRef.current) return schedule();
      const plan = makePlan(nextIndex, nextKey);
      cancelLoad = preload(slideImage(plan.index), () => {
        const target = hidden;
        setLayers((l) => (target === 0 ? [plan, l[1]] : [l[0], plan]));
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

  return (
    <div className="slideshow" style={{ opacity: loaded ? 1 : 0 }} data-testid="slideshow" data-paused={paused}>
      <style>{layers.map(zoomKeyframes).join("")}</style>
      {layers.map((plan, i) => (
        <div
          key={plan.key}
          className="slide-layer"
          data-testid="slide-layer"
          data-image={slideImage(plan.index)}
          data-visible={visible === i}
          style={{
            backgroundImage: `url(${slideImage(plan.index)})`,
            opacity: visible === i ? 1 : 0,
            zIndex: visible === i ? 2 : 1,
            animation: paused ? "none" : `${zoomName(plan)} ${SLIDE_INTERVAL_MS + SLIDE_FADE_MS}ms linear forwards`,
          }}
        />
      ))}
      <div className="slideshow-tint" />
    </div>
  );
}
