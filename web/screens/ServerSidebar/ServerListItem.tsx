import clsx from "clsx";
import { Shield } from "lucide-react";
import { memo } from "react";
import type { ServerEntry } from "../../lib/types";
import { ServerIcon } from "./ServerIcon";

export interface ServerListItemProps {
  server: ServerEntry;
  selected: boolean;
  disabled: boolean;
  onClick(server: ServerEntry): void;
  /** Offset of the row in the list (px); rows are placed absolutely. */
  top: number;
}

/** One row of the server list. */
export const ServerListItem = memo(function ServerListItem({ server, selected, disabled, onClick, top }: ServerListItemProps) {
  const ping = server.ping;
  return (
    <button
      type="button"
      className={clsx("server-row", selected && "is-selected")}
      style={{ top }}
      disabled={disabled}
      aria-pressed={selected}
      onClick={() => onClick(server)}
      data-testid="server-row"
      data-id={String(server.id)}
    >
      <ServerIcon server={server} />
      <span className="server-row-text">
        <span className="server-row-name">
          <span className="server-row-title">{server.name}</span>
          {server.isOfficial && <Shield className="server-row-official" size={12} aria-label="Official server" />}
        </span>
        {server.category ? <span className="server-row-category">{server.category}</span> : null}
      </span>
      {typeof ping === "number" && (
        <span className={clsx("server-row-dot", ping >= 0 ? "is-up" : "is-down")} data-testid="server-dot" data-ping={ping} />
      )}
    </button>
  );
});
