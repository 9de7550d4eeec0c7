import clsx from "clsx";
import { CircleCheck, AlertTriangle } from "lucide-react";
import { ProgressBar } from "../../components/widgets";
import { useGameFilesStore } from "../../state/gameFiles";
import "./GameFiles.css";

/** The automatic check and repair of a picked game folder. */
export function VerificationCard() {
  const { status, message, percent, file, shown } = useGameFilesStore((s) => s.check);
  const working = status === "verifying" || status === "repairing";
  return (
    <div
      className={clsx("gf-card gf-fade gf-check", shown && "gf-shown", status === "done" && "gf-check-done", status === "error" && "gf-check-error")}
      data-testid="verification-card"
      data-status={status}
      aria-hidden={!shown}
    >
      {working && (
        <>
          <div className="gf-row">
            <span className={clsx("gf-title", status === "repairing" && "gf-title-accent")}>
              <span className="gf-dot animate-pulse" />
              {status === "repairing" ? "Repairing" : "Verifying"}
            </span>
            <span className="gf-badge mono" data-testid="check-message">
              {message}
            </span>
          </div>
          <ProgressBar value={percent} size="sm" variant={status === "repairing" ? "accent" : "primary"} />
          {file !== "" && (
            <div className="gf-file" title={file}>
              {file}
            </div>
          )}
        </>
      )}
      {status === "done" && (
        <div className="gf-outcome text-success" data-testid="check-message">
          <CircleCheck size={16} aria-hidden="true" />
          <span>{message}</span>
        </div>
      )}
      {status === "error" && (
        <div className="gf-outcome text-danger" data-testid="check-message">
          <AlertTriangle size={16} aria-hidden="true" />
          {/* A failed repair names every file: a bounded box that scrolls. */}
          <span className="gf-outcome-text" tabIndex={shown ? 0 : -1}>
            {message}
          </span>
        </div>
      )}
    </div>
  );
}
