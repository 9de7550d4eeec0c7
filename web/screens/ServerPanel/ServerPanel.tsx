// The main page: the selected server's name and live figures, the sign-in
// card with the game-file side under it, and a column of statistics. It
// keeps the server's details fresh (at once and every 60 s) and cross-fades
// from one server to the next.
import clsx from "clsx";
import { ExternalLink, Gamepad2, Globe, Server, Users } from "lucide-react";
import { useEffect, useRef } from "react";
import { Tooltip } from "../../components/widgets";
import { openInBrowser } from "../../lib/bridge";
import { getById } from "../../lib/idMap";
import { fetchServerDetails } from "../../lib/native";
import type { ServerEntry, ServerInformation } from "../../lib/types";
import { useAppStore } from "../../stores/appStore";
import { formatPlaytime, usePlaytimeStore } from "../../stores/playtimeStore";
import { useServerStore } from "../../stores/serverStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { AuthPanel } from "./AuthPanel";
import { useGameFiles } from "./gameSide";
import { usePanelDisplay } from "./usePanelDisplay";
import "./panel.css";

export const DETAILS_REFRESH_MS = 60_000;

const isRecord = (v: unknown): v is ServerInformation => typeof v === "object" && v !== null && !Array.isArray(v);

async function detailsOf(server: ServerEntry): Promise<ServerInformation> {
  const d = await fetchServerDetails(server);
  if (!isRecord(d)) throw new Error("server information is not an object");
  return d;
}

/** Fetches the selected server's details when it changes and every 60 s; answers for another server are dropped. */
function useDetailsRefresh(selected: ServerEntry | null) {
  const server = useRef(selected);
  server.current = selected;
  const key = selected ? `${selected.id}\n${selected.ip}` : null;
  useEffect(() => {
    const s = server.current;
    if (key === null || s === null) return;
    let current = true;
    const { setServerDetails } = useServerStore.getState();
    detailsOf(s).then(
      (d) => current && setServerDetails(d),
      () => current && setServerDetails(null),
    );
    const timer = setInterval(() => {
      detailsOf(s).then(
        (d) => current && setServerDetails(d),
        () => {},
      );
    }, DETAILS_REFRESH_MS);
    return () => {
      current = false;
      clearInterval(timer);
    };
  }, [key]);
}

const multiplier = (v: unknown) =>
  typeof v === "number" && v > 1 ? <span className="stat-value text-accent">X{v}</span> : <span className="stat-value text-muted">Inactive</span>;

function StatsColumn({ details, playtime }: { details: ServerInformation; playtime: string }) {
  const discord = details.discordUrl;
  return (
    <div className="panel-stats" data-testid="panel-stats">
      <div className="stat-tile">
        <span className="stat-label">Players</span>
        <span className="stat-value" data-testid="stat-players">
          {details.onlineNumber ?? 0} / {details.numberOfRegistered ?? 0}
        </span>
      </div>
      {discord ? (
        <button type="button" className="stat-tile stat-link" onClick={() => openInBrowser(discord).catch(() => {})}>
          <span className="stat-label">Discord</span>
          <span className="stat-value text-primary">Join</span>
        </button>
      ) : (
        <div className="stat-tile">
          <span className="stat-label">Discord</span>
          <span className="stat-value text-muted">N/A</span>
        </div>
      )}
      <div className="stat-tile" data-testid="stat-cash">
        <span className="stat-label">Cash Multiplier</span>
        {multiplier(details.cashRewardMultiplier)}
      </div>
      <div className="stat-tile" data-testid="stat-rep">
        <span className="stat-label">Rep Multiplier</span>
        {multiplier(details.repRewardMultiplier)}
      </div>
      <div className="stat-tile">
        <span className="stat-label">Playtime</span>
        <span className="stat-value" data-testid="stat-playtime">
          {playtime}
        </span>
      </div>
    </div>
  );
}

function shownVersion(details: ServerInformation): string | null {
  const v = details.serverVersion;
  return typeof v === "string" && v !== "" && v !== "unspecified" ? v : null;
}

export function ServerPanel() {
  const selected = useServerStore((s) => s.selectedServer);
  const storeDetails = useServerStore((s) => s.selectedServerDetails);
  const isLoggedIn = useAppStore((s) => s.isLoggedIn);
  const canDownload = useSettingsStore((s) => typeof s.settings.selectedCDN === "string" && s.settings.selectedCDN !== "");
  const files = useGameFiles();
  useDetailsRefresh(selected);
  const view = usePanelDisplay(selected, storeDetails);
  const server = view.server;
  const details = view.details;
  const seconds = usePlaytimeStore((s) => (server ? (getById(s.playtime, server.id) ?? 0) : 0));
  const playtime = server ? formatPlaytime(seconds) : "0m";

  if (selected === null) {
    return (
      <section className="page page-main panel-empty" data-testid="page-main">
        <div className="panel-empty-icon">
          <Gamepad2 size={28} aria-hidden="true" />
        </div>
        <h2>Select a Server</h2>
        <p>Choose a server from the list on the left to get started.</p>
      </section>
    );
  }

  const max = details?.maxUsersAllowed;
  const version = details ? shownVersion(details) : null;
  const title = isLoggedIn ? "Launch" : files.needsGameFiles ? "Download" : "SIGN IN";

  return (
    <section
      className={clsx("page page-main server-panel", !view.visible && "is-hidden")}
      data-testid="page-main"
      data-visible={view.visible}
      data-server={server?.id ?? ""}
      style={{ opacity: view.visible ? 1 : 0 }}
      onTransitionEnd={(e) => {
        if (e.target === e.currentTarget && e.propertyName === "opacity") view.onPanelTransitionEnd();
      }}
    >
      <header className="panel-header">
        <div className="panel-title">
          <h1 className="panel-server-name" data-testid="panel-server-name">
            {server?.name ?? ""}
          </h1>
          {details && (
            <div className="panel-live">
              <span className={clsx("panel-fade", view.playersFading && "is-fading")} data-testid="panel-players">
                <span className="panel-live-dot" aria-hidden="true" />
                <Users size={12} aria-hidden="true" />
                {details.onlineNumber ?? 0}
                {typeof max === "number" && max !== 0 ? ` / ${max}` : ""}
              </span>
              {version !== null && (
                <span className={clsx("panel-fade", view.versionFading && "is-fading")} data-testid="panel-version">
                  <Server size={12} aria-hidden="true" />v{version}
                </span>
              )}
            </div>
          )}
        </div>
        <div className="panel-links">
          {details?.homePageUrl && (
            <Tooltip label="Website">
              <a className="btn btn-ghost btn-sm transition-smooth panel-link" href={details.homePageUrl} target="_blank" rel="noreferrer">
                <ExternalLink size={14} aria-hidden="true" />
                Website
              </a>
            </Tooltip>
          )}
          {details?.discordUrl && (
            <Tooltip label="Discord">
              <a className="btn btn-ghost btn-sm transition-smooth panel-link" href={details.discordUrl} target="_blank" rel="noreferrer">
                <Globe size={14} aria-hidden="true" />
                Discord
              </a>
            </Tooltip>
          )}
        </div>
      </header>
      <div className="panel-body">
        <div className="panel-row">
          <div className="signin-card" data-testid="signin-card">
            <h2 className="signin-title" data-testid="signin-title">
              {title}
            </h2>
            <AuthPanel
              needsGameFiles={files.needsGameFiles}
              isDownloading={files.isDownloading}
              onDownloadGame={files.onDownloadGame}
              canDownload={canDownload}
              displayedServerId={server ? server.id : null}
            />
            <div className="signin-cards">{files.cards}</div>
          </div>
          {details && <StatsColumn details={details} playtime={playtime} />}
        </div>
        {files.banner}
      </div>
    </section>
  );
}
