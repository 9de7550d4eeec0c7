import clsx from "clsx";
import { X } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

export const MODAL_OPEN_MS = 320;
export const MODAL_CLOSE_MS = 180;

export type ModalSize = "sm" | "md" | "lg" | "xl";
const SIZES: readonly string[] = ["sm", "md", "lg", "xl"];

export interface ModalProps {
  isOpen: boolean;
  onClose: () => void;
  title?: string;
  children?: ReactNode;
  className?: string;
  size?: ModalSize | (string & {});
}

export function Modal({ isOpen, onClose, title, children, className, size = "md" }: ModalProps) {
  const [present, setPresent] = useState(isOpen);
  const [visible, setVisible] = useState(false);
  const [mounted, setMounted] = useState(false);
  const removal = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => setMounted(true), []);

  useEffect(() => {
    if (removal.current !== null) {
      clearTimeout(removal.current);
      removal.current = null;
    }
    if (isOpen) {
      setPresent(true);
      const frame = requestAnimationFrame(() => setVisible(true));
      return () => cancelAnimationFrame(frame);
    }
    setVisible(false);
    removal.current = setTimeout(() => {
      removal.current = null;
      setPresent(false);
    }, MODAL_CLOSE_MS + 20);
    return () => {
      if (removal.current !== null) clearTimeout(removal.current);
    };
  }, [isOpen]);

  useEffect(() => {
    if (!isOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onCloseRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [isOpen]);

  if (!mounted || !present) return null;
  const sizeClass = `modal-${SIZES.includes(size) ? size : "md"}`;
  return createPortal(
    <div className={clsx("modal-layer", visible ? "modal-visible" : "modal-hidden")} role="dialog" aria-modal="true" aria-label={title}>
      <div className="modal-backdrop" onClick={() => onCloseRef.current()} />
      <div className={clsx("modal-panel", sizeClass, className)}>
        {title !== undefined && (
          <div className="modal-header">
            <h2 className="modal-title">{title}</h2>
            <button type="button" className="modal-close" aria-label="Close" onClick={() => onCloseRef.current()}>
              <X size={16} />
            </button>
          </div>
        )}
        {children}
      </div>
    </div>,
    document.body,
  );
}
