// The icons that ship with the launcher, by server id (exact, case-sensitive).
import calvenry from "./icons/calvenry.webp";
import dranwe from "./icons/dranwe.webp";
import ostrelle from "./icons/ostrelle.webp";
import pruv from "./icons/pruv.webp";
import quorvane from "./icons/quorvane.webp";
import vantorim from "./icons/vantorim.webp";
import type { ServerEntry } from "../../lib/types";

const SERVER_ICONS: ReadonlyMap<string, string> = new Map([
  ["pruv", pruv],
  ["quorvane", quorvane],
  ["quorvane_dev", quorvane],
  ["calvenry", calvenry],
  ["ostrelle", ostrelle],
  ["vantorim", vantorim],
  ["dranwe", dranwe],
]);

/** The image of a server: its shipped icon by id, else its own icon address, else none. */
export function serverIconUrl(server: Pick<ServerEntry, "id" | "iconUrl">): string | null {
  const shipped = typeof server.id === "string" ? SERVER_ICONS.get(server.id) : undefined;
  if (shipped) return shipped;
  return typeof server.iconUrl === "string" && server.iconUrl !== "" ? server.iconUrl : null;
}
