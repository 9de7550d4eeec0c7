import clsx from "clsx";
import { AlertTriangle } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { dismissGameFileError, isGameFilesBusy, useGameFilesStore } from "../../state/gameFiles";
import { useAppStore } from "../../stores/appStore";
import "./GameFiles.css";

/**
 * Download failures, under the row of the sign-in card and the statistics.
 * A failure of many sections is one long text: the banner keeps it whole in
 * a box of bounded height that scrolls, starting at the first failure.
 */
export function GameFileErrorBanner() {
  const error = useGameFilesStore((s) => s.error);
  const downloading = useGameFilesStore((s) => s.downloading);
  const status = useAppStore((s) => s.downloadProgress.status);
  const shown = error !== null && error !== "" && !isGameFilesBusy({ status }, downloading);
  // Keeps the last message while the banner fades out.
  const [text, setText] = useState("");
  useEffect(() => {
    if (shown) setText(error);
  }, [shown, error]);
  const shownText = shown ? error : text;
  const box = useRef<HTMLDivElement>(null);
  // A new message is read from its start.
  useLayoutEffect(() => {
    if (box.current) box.current.scrollTop = 0;
  }, [shownText]);
  return (
    <div
      className={clsx("gf-banner gf-fade", shown && "gf-shown")}
      role="alert"
      data-testid="game-file-error"
      aria-hidden={!shown}
      inert={!shown}
    >
      <AlertTriangle size={16} className="gf-banner-icon" aria-hidden="true" />
      {/* Focusable while shown, so the keys can scroll a long text. */}
      <div className="gf-banner-text" ref={box} data-testid="game-file-error-text" tabIndex={shown ? 0 : -1}>
        {shownText}
      </div>
      <button type="button" className="gf-dismiss" onClick={dismissGameFileError} tabIndex={shown ? 0 : -1}>
        Dismiss
      </button>
    </div>
  );
}
