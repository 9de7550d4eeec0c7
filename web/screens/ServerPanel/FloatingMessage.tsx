import clsx from "clsx";
import { useEffect, useRef, useState } from "react";

/** How long a message stays (ms), and how long its exit takes before the text goes. */
export const MESSAGE_SHOW_MS = 15_000;
export const MESSAGE_EXIT_MS = 300;

/** A message to show; a new id shows it anew even when the text is the same. */
export interface Message {
  text: string;
  id: number;
}

export const NO_MESSAGE: Message = { text: "", id: 0 };

let nextId = 1;
export const message = (text: string): Message => ({ text, id: nextId++ });

/**
 * A floating error or notice: it rises in two frames after a text is set,
 * hides after 15 s (a new text restarts that), hides at once for an empty
 * text, and drops its text 300 ms after hiding so the exit can play.
 * `onDropped` runs when a shown text goes after its time ran out.
 */
export function FloatingMessage({ message: m, tone, onDropped }: { message: Message; tone: "error" | "notice"; onDropped?: () => void }) {
  const [text, setText] = useState("");
  const [visible, setVisible] = useState(false);
  const visibleRef = useRef(false);
  const dropped = useRef(onDropped);
  dropped.current = onDropped;

  useEffect(() => {
    const frames: number[] = [];
    const timers: ReturnType<typeof setTimeout>[] = [];
    const hide = (afterTimeout: boolean) => {
      visibleRef.current = false;
      setVisible(false);
      timers.push(
        setTimeout(() => {
          setText("");
          if (afterTimeout) dropped.current?.();
        }, MESSAGE_EXIT_MS),
      );
    };
    if (m.text === "") {
      hide(false);
    } else {
      setText(m.text);
      if (!visibleRef.current) {
        frames.push(
          requestAnimationFrame(() => {
            frames.push(
              requestAnimationFrame(() => {
                visibleRef.current = true;
                setVisible(true);
              }),
            );
          }),
        );
      }
      timers.push(setTimeout(() => hide(true), MESSAGE_SHOW_MS));
    }
    return () => {
      frames.forEach(cancelAnimationFrame);
      timers.forEach(clearTimeout);
    };
  }, [m.id, m.text]);

  if (text === "") return null;
  return (
    <div
      role={tone === "error" ? "alert" : "status"}
      className={clsx("floating-message", `floating-${tone}`, visible && "is-visible")}
      data-testid={`floating-${tone}`}
      data-visible={visible}
    >
      {text}
    </div>
  );
}
