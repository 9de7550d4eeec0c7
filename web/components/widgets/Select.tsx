import clsx from "clsx";
import { Check, ChevronDown } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { rootScale } from "../../lib/rootScale";

export interface SelectOption {
  value: string;
  label: string;
}

export interface SelectProps {
  value: string;
  onChange: (value: string) => void;
  options: SelectOption[];
  placeholder?: string;
  className?: string;
  disabled?: boolean;
}

type Phase = "closed" | "open" | "closing";

interface Place {
  left: number;
  top: number;
  width: number;
}

export function Select({ value, onChange, options, placeholder = "Select...", className, disabled = false }: SelectProps) {
  const [phase, setPhase] = useState<Phase>("closed");
  const [place, setPlace] = useState<Place | null>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const chosen = options.find((o) => o.value === value);

  const measure = useCallback(() => {
    const r = trigger.current?.getBoundingClientRect();
    if (!r) return;
    const scale = rootScale();
    setPlace({ left: r.left / scale, top: r.bottom / scale + 4, width: r.width / scale });
  }, []);

  const showing = phase !== "closed";
  useLayoutEffect(() => {
    if (showing) measure();
  }, [showing, measure]);

  useEffect(() => {
    if (!showing) return;
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node;
      if (trigger.current?.contains(target) || list.current?.contains(target)) return;
      setPhase((p) => (p === "open" ? "closing" : p));
    };
    window.addEventListener("scroll", measure, true);
    window.addEventListener("resize", measure);
    document.addEventListener("mousedown", onPress);
    return () => {
      window.removeEventListener("scroll", measure, true);
      window.removeEventListener("resize", measure);
      document.removeEventListener("mousedown", onPress);
    };
  }, [showing, measure]);

  const toggle = () => setPhase((p) => (p === "open" ? "closing" : "open"));

  return (
    <>
      <button
        ref={trigger}
        type="button"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={phase === "open"}
        className={clsx("select-trigger", phase === "open" && "select-trigger-open", className)}
        onClick={toggle}
      >
        <span className={clsx("select-value", !chosen && "select-placeholder")}>{chosen ? chosen.label : placeholder}</span>
        <ChevronDown size={12} className="select-chevron" aria-hidden="true" />
      </button>
      {showing &&
        place &&
        createPortal(
          <div
            ref={list}
            role="listbox"
            className={clsx("select-list", phase === "closing" ? "animate-select-out" : "animate-select-in")}
            style={{ left: place.left, top: place.top, width: place.width }}
            onAnimationEnd={() => setPhase((p) => (p === "closing" ? "closed" : p))}
          >
            {options.map((o) => (
              <div
                key={o.value}
                role="option"
                aria-selected={o.value === value}
                className={clsx("select-option", o.value === value && "select-option-chosen")}
                onMouseDown={(e) => {
                  e.preventDefault();
                  onChange(o.value);
                  setPhase("closed");
                }}
              >
                <span>{o.label}</span>
                {o.value === value && <Check size={11} aria-hidden="true" />}
              </div>
            ))}
          </div>,
          document.body,
        )}
    </>
  );
}
