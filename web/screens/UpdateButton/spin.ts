// The refresh icon's spin: speeds up over 500 ms, turns at 0.5 degrees per ms
// and, once a stop is asked for, slows down over 600 ms to rest on a full turn.
export const SPIN_SPEED = 0.5;
export const SPIN_ACCEL_MS = 500;
export const SPIN_DECEL_MS = 600;
export const SPIN_MAX_STEP_MS = 50;
/** What a linear slow-down from full speed to rest covers in the deceleration time. */
const SLOW_DOWN_DISTANCE = (SPIN_SPEED * SPIN_DECEL_MS) / 2;

export type SpinPhase = "idle" | "accel" | "steady" | "decel";

export interface Spin {
  /** Starts spinning unless already moving; true when it started. */
  start(): boolean;
  requestStop(): void;
  cancel(): void;
  readonly phase: SpinPhase;
}

export interface SpinHooks {
  /** Draws the icon at this angle (0 to 360). */
  draw(angle: number): void;
  /** The spin has come to rest. */
  onRest(): void;
}

export function createSpin({ draw, onRest }: SpinHooks): Spin {
  let phase: SpinPhase = "idle";
  let phaseStart: number | null = null;
  let last: number | null = null;
  let angle = 0;
  let decelFrom = 0;
  let decelTo = 0;
  let stopRequested = false;
  let frame: number | null = null;

  const tick = (now: number) => {
    frame = null;
    const step = last === null ? 0 : Math.min(SPIN_MAX_STEP_MS, Math.max(0, now - last));
    last = now;
    if (phaseStart === null) phaseStart = now;
    if (phase === "accel") {
      const p = Math.min(1, (now - phaseStart) / SPIN_ACCEL_MS);
      angle += p * p * SPIN_SPEED * step;
      if (p >= 1) {
        phase = "steady";
        phaseStart = now;
      }
    } else if (phase === "steady") {
      angle += SPIN_SPEED * step;
      if (stopRequested) {
        decelFrom = angle;
        decelTo = Math.ceil((angle + SLOW_DOWN_DISTANCE) / 360) * 360;
        phase = "decel";
        phaseStart = now;
      }
    } else if (phase === "decel") {
      const p = Math.min(1, (now - phaseStart) / SPIN_DECEL_MS);
      angle = decelFrom + (decelTo - decelFrom) * (1 - (1 - p) * (1 - p));
      if (p >= 1) {
        phase = "idle";
        angle = 0;
        last = null;
        draw(0);
        onRest();
        return;
      }
    }
    draw(angle % 360);
    frame = requestAnimationFrame(tick);
  };

  return {
    start() {
      if (phase !== "idle") return false;
      phase = "accel";
      phaseStart = null;
      last = null;
      stopRequested = false;
      frame = requestAnimationFrame(tick);
      return true;
    },
    requestStop() {
      stopRequested = true;
    },
    cancel() {
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
      phase = "idle";
    },
    get phase() {
      return phase;
    },
  };
}
