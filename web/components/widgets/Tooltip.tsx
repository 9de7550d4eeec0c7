import { cloneElement, useEffect, useRef, useState, type MouseEvent, type ReactElement } from "react";
import { createPortal } from "react-dom";
import { rootScale } from "../../lib/rootScale";

/** Room a tooltip needs above its element, and the gap between them (px). */
export const TOOLTIP_ROOM = 32;
export const TOOLTIP_GAP = 8;
const HIDE_DELAY = 150;

export type TooltipSide = "top" | "bottom";

export interface TooltipPosition {
  x: number;
  y: number;
  side: TooltipSide;
}

/** Where a tooltip goes for an element's window rectangle. */
export function tooltipPosition(rect: Pick<DOMRect, "top" | "bottom" | "left" | "width">, placement: TooltipSide): TooltipPosition {
  const fitsAbove = rect.top >= TOOLTIP_ROOM + TOOLTIP_GAP;
  const side: TooltipSide = placement === "bottom" ? "bottom" : fitsAbove ? "top" : "bottom";
  return {
    x: rect.left + rect.width / 2,
    y: side === "top" ? rect.top - TOOLTIP_GAP : rect.bottom + TOOLTIP_GAP,
    side,
  };
}

type Hoverable = { onMouseEnter?: (e: MouseEvent<HTMLElement>) => void; onMouseLeave?: (e: MouseEvent<HTMLElement>) => void };

export interface TooltipProps {
  label: string;
  placement?: TooltipSide;
  children: ReactElement<Hoverable>;
}

export function Tooltip({ label, placement = "top", children }: TooltipProps) {
  const [position, setPosition] = useState<TooltipPosition | null>(null);
  const [leaving, setLeaving] = useState(false);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const cancelHide = () => {
    if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    hideTimer.current = null;
  };
  useEffect(() => cancelHide, []);

  const child = children;
  const onMouseEnter = (e: MouseEvent<HTMLElement>) => {
    child.props.onMouseEnter?.(e);
    cancelHide();
    const r = e.currentTarget.getBoundingClientRect();
    const scale = rootScale();
    setPosition(
      tooltipPosition({ top: r.top / scale, bottom: r.bottom / scale, left: r.left / scale, width: r.width / scale }, placement),
    );
    setLeaving(false);
  };
  const onMouseLeave = (e: MouseEvent<HTMLElement>) => {
    child.props.onMouseLeave?.(e);
    setLeaving(true);
    cancelHide();
    hideTimer.current = setTimeout(() => {
      hideTimer.current = null;
      setPosition(null);
      setLeaving(false);
    }, HIDE_DELAY);
  };

  const bottom = position?.side === "bottom";
  const animation = leaving
    ? `${bottom ? "tooltip-out-bottom" : "tooltip-out"} 0.12s ease both`
    : `${bottom ? "tooltip-in-bottom" : "tooltip-in"} 0.15s ease both`;

  return (
    <>
      {cloneElement(child, { onMouseEnter, onMouseLeave })}
      {position &&
        createPortal(
          <div
            role="tooltip"
            className={`tooltip tooltip-${position.side}`}
            style={{ left: position.x, top: position.y, animation }}
          >
            {label}
            <span className="tooltip-arrow" aria-hidden="true" />
          </div>,
          document.body,
        )}
    </>
  );
}
