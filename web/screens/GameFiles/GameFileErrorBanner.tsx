import clsx from "clsx";
import { AlertTriangle } from "lucide-react";
import { useEffect, useState } from "react";
import { dismissGameFileError, isGameFilesBusy, useGameFilesStore } from "../../state/gameFiles";
import { useAppStore } from "../../stores/appStore";
import "./GameFiles.css";

/** Download failures, under the row of the sign-in card and the statistics. */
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
  return (
    <div className={clsx("gf-banner gf-fade", shown && "gf-shown")} role="alert" data-testid="game-file-error" aria-hidden={!shown}>
      <AlertTriangle size={16} className="gf-banner-icon" aria-hidden="true" />
      <span className="gf-banner-text">{shown ? error : text}</span>
      <button type="button" className="gf-dismiss" onClick={dismissGameFileError} tabIndex={shown ? 0 : -1}>
        Dismiss
      </button>
    </div>
  );
}
