// The main page: the selected server. Placeholder until the panel is built;
// it already carries the game-file side and PLAY in a stand-in sign-in card.
import { Download } from "lucide-react";
import { Button } from "../../components/widgets";
import { useAppStore } from "../../stores/appStore";
import { GameFileCards } from "../GameFiles/GameFileCards";
import { GameFileErrorBanner } from "../GameFiles/GameFileErrorBanner";
import { useGameFiles } from "../GameFiles/useGameFiles";
import { PlayButton } from "../PlayButton/PlayButton";
import { PlayMessageFloat } from "../PlayButton/PlayMessage";
import "./ServerPanel.css";

export function ServerPanel() {
  const files = useGameFiles();
  const isLoggedIn = useAppStore((s) => s.isLoggedIn);
  const verifying = useAppStore((s) => s.isAutoVerifying);
  return (
    <section className="page page-main" data-testid="page-main">
      <div className="panel-standin">
        <div className="panel-standin-card" data-testid="sign-in-card">
          <PlayMessageFloat />
          <div className="panel-standin-title">{isLoggedIn ? "Launch" : files.needsGameFiles ? "Download" : "SIGN IN"}</div>
          {isLoggedIn ? (
            <PlayButton needsGameFiles={files.needsGameFiles} />
          ) : (
            files.needsGameFiles && (
              <Button
                variant="accent"
                className="panel-standin-download"
                disabled={!files.canDownload || files.isDownloading || verifying}
                onClick={files.onDownloadGame}
                data-testid="download-game"
              >
                <Download size={16} aria-hidden="true" />
                {files.isDownloading ? "Downloading..." : "Download Game"}
              </Button>
            )
          )}
          <GameFileCards />
        </div>
        <GameFileErrorBanner />
      </div>
    </section>
  );
}
