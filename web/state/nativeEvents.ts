// The one place that subscribes to native events. Screens and flows add
// handlers here; the hub keeps one native subscription per event name while
// at least one handler wants it, and drops it when the last one goes.
// Outside the launcher window (no bridge) nothing is ever delivered.
import { useEffect, useRef } from "react";
import { isInLauncher, listen, type Unlisten } from "../lib/bridge";
import type { NativeEventName, NativeEvents } from "../lib/commands";

type Handler<E extends NativeEventName> = (payload: NativeEvents[E]) => void;

interface Channel {
  handlers: Set<Handler<any>>;
  /** Resolves to the native unsubscribe, or null when the subscription failed. */
  subscription: Promise<Unlisten | null>;
}

const channels = new Map<NativeEventName, Channel>();

/**
 * Called after every "game-exited" once all handlers have run (their store
 * writes are done by then). This is where the page will tell the native side
 * that it has taken the exit in, before a close-on-exit ends the process.
 */
export type GameExitAcknowledger = (exitCode: number) => void | Promise<void>;
let acknowledgeGameExit: GameExitAcknowledger = () => {};

export function setGameExitAcknowledger(ack: GameExitAcknowledger | null): void {
  acknowledgeGameExit = ack ?? (() => {});
}

function deliver<E extends NativeEventName>(event: E, payload: NativeEvents[E]) {
  const channel = channels.get(event);
  if (channel) {
    for (const handler of [...channel.handlers]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`A handler of "${event}" failed:`, e);
      }
    }
  }
  if (event === "game-exited") {
    Promise.resolve()
      .then(() => acknowledgeGameExit(payload as number))
      .catch((e) => console.error("Acknowledging the game's exit failed:", e));
  }
}

/** Adds a handler for a native event; the returned function removes it. */
export function onNativeEvent<E extends NativeEventName>(event: E, handler: Handler<E>): () => void {
  if (!isInLauncher()) return () => {};
  let channel = channels.get(event);
  if (!channel) {
    const handlers = new Set<Handler<any>>();
    const subscription = listen<NativeEvents[E]>(event, (record) => deliver(event, record.payload)).catch((e) => {
      console.error(`Could not listen to "${event}":`, e);
      return null;
    });
    channel = { handlers, subscription };
    channels.set(event, channel);
  }
  channel.handlers.add(handler);
  const owned = channel;
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    owned.handlers.delete(handler);
    if (owned.handlers.size > 0 || channels.get(event) !== owned) return;
    channels.delete(event);
    void owned.subscription.then((unlisten) => unlisten?.().catch(() => {}));
  };
}

/**
 * Adds a handler for the whole life of the page: the first call subscribes,
 * later calls with the same handler change nothing, and it is never removed.
 * For flows whose progress must land whichever page is shown.
 */
export function keepNativeEvent<E extends NativeEventName>(event: E, handler: Handler<E>): void {
  if (channels.get(event)?.handlers.has(handler)) return;
  onNativeEvent(event, handler);
}

/**
 * Resolves once the native subscription of an event stands: true when it
 * does, false when it failed or nothing listens to the event.
 */
export function nativeEventReady(event: NativeEventName): Promise<boolean> {
  const channel = channels.get(event);
  if (!channel) return Promise.resolve(false);
  return channel.subscription.then((unlisten) => unlisten !== null);
}

/** A handler for as long as the component is shown; the latest handler is always called. */
export function useNativeEvent<E extends NativeEventName>(event: E, handler: Handler<E>, enabled = true): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return;
    return onNativeEvent(event, (payload) => latest.current(payload));
  }, [event, enabled]);
}

/** For tests: forget every channel and the acknowledger. */
export function resetNativeEvents(): void {
  channels.clear();
  acknowledgeGameExit = () => {};
}
