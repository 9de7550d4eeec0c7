import clsx from "clsx";
import { Play } from "lucide-react";
import { startPlay, usePlayStore } from "../../state/playFlow";
import { useAppStore, type GameStatus } from "../../stores/appStore";
import { useSettingsStore } from "../../stores/settingsStore";
import "./PlayButton.css";

export const PLAY_LABELS: Record<GameStatus, string> = {
  idle: "PLAY",
  launching: "LAUNCHING...",
  running: "GAME RUNNING",
};

export interface PlayButtonProps {
  /** The game folder lacks the game. */
  needsGameFiles: boolean;
  className?: string;
}

/** The sign-in card's main button while signed in. */
export function PlayButton({ needsGameFiles, className }: PlayButtonProps) {
  const status = useAppStore((s) => s.gameStatus);
  const verifying = useAppStore((s) => s.isAutoVerifying);
  const folderSet = useSettingsStore((s) => typeof s.settings.installationDirectory === "string" && s.settings.installationDirectory !== "");
  const preparing = usePlayStore((s) => s.preparing);
  const enabled = status === "idle" && !verifying && folderSet && !needsGameFiles && !preparing;

  return (
    <div className={clsx("play-holder", className)}>
      <button
        type="button"
        className="play-button animate-soft-pulse glow-accent"
        disabled={!enabled}
        onClick={() => void startPlay()}
        data-testid="play-button"
        data-status={status}
      >
        <Play size={18} fill="currentColor" aria-hidden="true" />
        <span key={status} className="play-label animate-fade-in">
          {PLAY_LABELS[status]}
        </span>
      </button>
    </div>
  );
}
