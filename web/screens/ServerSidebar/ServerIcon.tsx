import { Globe } from "lucide-react";
import { useState } from "react";
import type { ServerEntry } from "../../lib/types";
import { serverIconUrl } from "./serverIcons";

/** A server's icon in a rounded box; a globe when it has none or its image fails. */
export function ServerIcon({ server, className }: { server: Pick<ServerEntry, "id" | "iconUrl">; className?: string }) {
  const url = serverIconUrl(server);
  const [failed, setFailed] = useState<string | null>(null);
  return (
    <span className={`server-icon ${className ?? ""}`} data-testid="server-icon">
      {url && failed !== url ? (
        <img src={url} alt="" draggable={false} onError={() => setFailed(url)} />
      ) : (
        <Globe size={16} aria-hidden="true" data-testid="server-icon-globe" />
      )}
    </span>
  );
}
