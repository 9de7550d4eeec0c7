import { DownloadCard } from "./DownloadCard";
import { VerificationCard } from "./VerificationCard";
import "./GameFiles.css";

/**
 * The two progress cards, for the place directly under the sign-in card:
 * drawn over what lies beneath, the download card on top.
 */
export function GameFileCards() {
  return (
    <div className="gf-cards">
      <DownloadCard />
      <VerificationCard />
    </div>
  );
}
