import clsx from "clsx";
import { AlertTriangle, Check, Download, FolderOpen, HardDrive, ShieldCheck, Trash2 } from "lucide-react";
import { Button, ProgressBar } from "../../components/widgets";
import { pickGameFolder } from "../../lib/native";
import { Card } from "./Card";
import { noteTypedFolder } from "../../state/typedFolder";
import { isCloudStoragePath } from "./settingsRules";
import { isChecking, type Verification } from "./useVerification";

export type FolderStatus = "unknown" | "valid" | "invalid" | "cloud";

export interface InstallationCardProps {
  /** The stored game folder. */
  folder: string;
  /** The result of the last check of the stored folder. */
  folderStatus: Exclude<FolderStatus, "cloud">;
  placeholder: string;
  /** Folder edits, verification and mod removal rest (a check or a download runs). */
  locked: boolean;
  canVerify: boolean;
  removingMods: boolean;
  verification: Verification;
  onCommitFolder: (folder: string) => void;
  /** The last folder offered was refused as cloud storage. */
  cloudRefused: boolean;
  setCloudRefused: (refused: boolean) => void;
  onVerify: () => void;
  onRemoveMods: () => void;
}

/**
 * The game folder is stored as it is typed, so the status note and the
 * checks follow the field; a cloud-storage path is refused and the field
 * keeps the stored folder.
 */
export function InstallationCard(p: InstallationCardProps) {
  const { cloudRefused, setCloudRefused } = p;
  const status: FolderStatus = cloudRefused ? "cloud" : p.folderStatus;
  const offer = (text: string) => {
    if (isCloudStoragePath(text)) {
      setCloudRefused(true);
      return;
    }
    setCloudRefused(false);
    if (text !== p.folder) p.onCommitFolder(text);
  };
  const pick = async () => {
    let chosen: string | null;
    try {
      chosen = await pickGameFolder(p.folder);
    } catch {
      return;
    }
    if (chosen !== null) offer(chosen);
  };

  const v = p.verification;
  const checking = isChecking(v);
  return (
    <Card
      className="settings-card-wide settings-installation"
      testId="card-installation"
      icon={<HardDrive size={15} />}
      title="Installation"
      subtitle="Game directory and file integrity"
      actions={
        <>
          <Button
            variant="ghost"
            size="sm"
            className="settings-small-button settings-danger-text"
            isLoading={p.removingMods}
            disabled={p.folder === "" || p.locked}
            onClick={p.onRemoveMods}
          >
            {!p.removingMods && <Trash2 size={11} />}
            Remove Mods
          </Button>
          <Button size="sm" className="settings-small-button" isLoading={checking} disabled={!p.canVerify} onClick={p.onVerify}>
            {!checking && <ShieldCheck size={11} />}
            {v.status === "verifying" ? "Scanning..." : v.status === "repairing" ? "Repairing..." : "Verify Files"}
          </Button>
        </>
      }
    >
      <div className="settings-field-label">
        <label htmlFor="game-directory">Game Directory</label>
        {status === "valid" && (
          <span className="settings-note text-success" data-testid="folder-note">
            <Check size={10} /> nfsw.exe found
          </span>
        )}
        {status === "invalid" && p.folder !== "" && (
          <span className="settings-note text-accent" data-testid="folder-note">
            <AlertTriangle size={10} /> nfsw.exe not found — game will be downloaded
          </span>
        )}
        {status === "cloud" && (
          <span className="settings-note text-danger" data-testid="folder-note">
            <AlertTriangle size={10} /> Cloud storage not supported
          </span>
        )}
      </div>
      <div className="settings-folder-row">
        <input
          id="game-directory"
          className="settings-folder-input"
          type="text"
          spellCheck={false}
          autoComplete="off"
          placeholder={p.placeholder}
          value={p.folder}
          disabled={p.locked}
          onChange={(e) => {
            noteTypedFolder(e.target.value);
            offer(e.target.value);
          }}
        />
        <Button variant="secondary" size="sm" className="settings-folder-button" aria-label="Choose game folder" disabled={p.locked} onClick={() => void pick()}>
          <FolderOpen size={14} />
        </Button>
      </div>
      {v.shown && (
        <div className={clsx("settings-verify-panel", v.fading ? "animate-fade-out" : "animate-fade-in")} data-testid="verify-panel" data-status={v.status}>
          {checking ? (
            <>
              <div className="settings-verify-message text-primary">
                {v.status === "repairing" ? <Download size={12} className="animate-pulse" /> : <ShieldCheck size={12} />}
                <span data-testid="verify-message">{v.message}</span>
              </div>
              <ProgressBar value={v.percent} size="sm" className="settings-verify-bar" />
              {v.file !== "" && <div className="settings-verify-file mono">{v.file}</div>}
            </>
          ) : (
            <div className={clsx("settings-verify-result", v.status === "done" ? "text-success" : "text-danger")}>
              {v.status === "done" ? <Check size={12} /> : <AlertTriangle size={12} />}
              <span className="settings-long-text" data-testid="verify-message">
                {v.message}
              </span>
            </div>
          )}
        </div>
      )}
    </Card>
  );
}
