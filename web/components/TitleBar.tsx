import { Minus, X } from "lucide-react";
import type { MouseEvent } from "react";
import { useEffect, useState } from "react";
import { closeWindow, getVersion, minimizeWindow, startDragging } from "../lib/bridge";

export function TitleBar() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    getVersion()
      .then((v) => alive && setVersion(v))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);

  const onDragMouseDown = (e: MouseEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    // Buttons inside the bar keep their own clicks.
    if ((e.target as HTMLElement).closest("button")) return;
    void startDragging();
  };

  return (
    <header className="titlebar" onMouseDown={onDragMouseDown} data-testid="titlebar">
      <div className="titlebar-brand">
        <span className="titlebar-name">Sorvel Launcher</span>
        {version && <span className="titlebar-version">v{version}</span>}
      </div>
      <div className="titlebar-buttons">
        <button
          type="button"
          className="titlebar-button"
          aria-label="Minimize"
          onClick={() => void minimizeWindow()}
        >
          <Minus size={14} strokeWidth={2} />
        </button>
        <button
          type="button"
          className="titlebar-button titlebar-close"
          aria-label="Close"
          onClick={() => void closeWindow()}
        >
          <X size={14} strokeWidth={2} />
        </button>
      </div>
    </header>
  );
}
