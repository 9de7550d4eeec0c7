import clsx from "clsx";
import { useEffect, useRef, useState } from "react";
import { usePlayStore, type PlayMessage } from "../../state/playFlow";
import "./PlayButton.css";

/** How long a message of the run stays on screen (ms), and its exit time. */
export const MESSAGE_SHOWN_MS = 15_000;
export const MESSAGE_EXIT_MS = 300;

/**
 * Calls `show` with each failure or crash text of a PLAY run that comes
 * while the caller is mounted (the sign-in card's error message).
 */
export function usePlayMessages(show: (text: string) => void): void {
  const message = usePlayStore((s) => s.message);
  const latest = useRef(show);
  latest.current = show;
  const seen = useRef(message?.seq ?? 0);
  useEffect(() => {
    if (!message || message.seq <= seen.current) return;
    seen.current = message.seq;
    latest.current(message.text);
  }, [message]);
}

type Phase = "absent" | "placed" | "visible" | "leaving";

/**
 * The run's messages floating above their holder, for a card that has no
 * error message of its own: in two frames after a text comes, out after 15 s.
 */
export function PlayMessageFloat({ className }: { className?: string }) {
  const [message, setMessage] = useState<PlayMessage | null>(null);
  const seq = useRef(0);
  usePlayMessages((text) => setMessage({ text, seq: ++seq.current }));
  const [phase, setPhase] = useState<Phase>("absent");
  useEffect(() => {
    if (!message || message.text === "") return;
    setPhase("placed");
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => setPhase("visible"));
    });
    let drop: ReturnType<typeof setTimeout> | undefined;
    const hide = setTimeout(() => {
      setPhase("leaving");
      drop = setTimeout(() => setPhase("absent"), MESSAGE_EXIT_MS);
    }, MESSAGE_SHOWN_MS);
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
      clearTimeout(hide);
      if (drop !== undefined) clearTimeout(drop);
    };
  }, [message]);
  if (phase === "absent" || !message) return null;
  return (
    <div className={clsx("play-message", phase === "visible" && "play-message-shown", className)} role="alert" data-testid="play-message">
      {message.text}
    </div>
  );
}
