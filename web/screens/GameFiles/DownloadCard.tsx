import clsx from "clsx";
import { ProgressBar } from "../../components/widgets";
import { formatBytes, formatDuration, formatSpeed } from "../../lib/format";
import { downloadPercent, isGameFilesBusy, useGameFilesStore } from "../../state/gameFiles";
import { useAppStore } from "../../stores/appStore";
import "./GameFiles.css";

/** Progress of the game download and of the PLAY preparation; shown while either runs. */
export function DownloadCard() {
  const p = useAppStore((s) => s.downloadProgress);
  const downloading = useGameFilesStore((s) => s.downloading);
  const shown = isGameFilesBusy(p, downloading);
  const percent = downloadPercent(p);
  const title = p.status === "extracting" ? "Extracting" : p.status === "verifying" ? "Verifying" : "Downloading";
  return (
    <div className={clsx("gf-card gf-fade", shown && "gf-shown")} data-testid="download-card" aria-hidden={!shown}>
      <div className="gf-row">
        <span className="gf-title">
          <span className="gf-dot animate-pulse" />
          {title}
        </span>
        <span className="gf-badge mono">
          {p.currentFile} / {p.totalFiles}
        </span>
      </div>
      <div className="gf-row">
        <span className="gf-percent mono" data-testid="download-percent">
          {percent.toFixed(1)}%
        </span>
        <span className="gf-speed mono">{formatSpeed(p.speed)}</span>
      </div>
      <ProgressBar value={percent} size="sm" showPercent={false} />
      <div className="gf-row gf-small">
        <span className="mono">
          {formatBytes(p.downloadedBytes)}
          {p.totalBytes > 0 && ` / ${formatBytes(p.totalBytes)}`}
        </span>
        <span className="mono">ETA {formatDuration(p.eta)}</span>
      </div>
      <div className="gf-file" title={p.fileName}>
        {p.fileName}
      </div>
    </div>
  );
}
