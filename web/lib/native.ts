// The page's command layer: one small function per launcher command that the
// screens use, with the argument keys that command expects. Replies and
// rejections pass through unchanged unless a function says otherwise.
import { invoke, joinPath, pickFolder } from "./bridge";
import { callCommand } from "./commands";
import { API_MAIN, RUZEVU_CDN } from "./config";
import type {
  CdnListEntry,
  GameSettings,
  ModInfo,
  PresenceActivity,
  ServerEntry,
  ServerInformation,
  SystemInfo,
  UrlFetchResult,
} from "./types";

const withPath = (path: string) => (base: string) => base + path;

/** Endpoints. The path builders append to a server's base address unchanged. */
export const URLS = {
  API_MAIN,
  RUZEVU_CDN,
  serverInfo: withPath("/GetServerInformation"),
  authLogin: withPath("/User/authenticateUser"),
  authRegister: withPath("/User/createUser"),
  authModernLogin: withPath("/User/modernAuth"),
  authModernRegister: withPath("/User/modernRegister"),
  recoveryPassword: withPath("/RecoveryPassword/forgotPassword"),
} as const;

export interface FetchOptions {
  method?: string;
  body?: string;
  contentType?: string;
}

/** One web request through the launcher (never from the page itself). */
export function fetchUrl(url: string, options: FetchOptions = {}): Promise<UrlFetchResult> {
  return callCommand("fetch_url", {
    url,
    method: options.method,
    body: options.body,
    contentType: options.contentType,
  });
}

/** A GET whose body is JSON; rejects with "HTTP <status>" from 400 on. */
export async function fetchJson<T = unknown>(url: string): Promise<T> {
  const { status, body } = await fetchUrl(url);
  if (status >= 400) throw new Error(`HTTP ${status}`);
  return JSON.parse(body) as T;
}

/** Maps one element of serverlist.json to a server entry. */
export function toServerEntry(raw: Record<string, any>): ServerEntry {
  const category = raw.category;
  return {
    id: raw.id,
    name: raw.name,
    ip: raw.ip_address,
    category: category === undefined || category === null || category === "" ? "Uncategorized" : category,
    bannerUrl: raw.banner_url,
    iconUrl: raw.icon_url,
    registeredCount: raw.number_of_registered,
    isOfficial: raw.is_special,
    discordAppId: raw.discord_presence_key,
    country: raw.country,
  };
}

export async function fetchServerList(): Promise<ServerEntry[]> {
  const text = await callCommand("fetch_server_list", { apiUrl: URLS.API_MAIN });
  const list = JSON.parse(text);
  if (!Array.isArray(list) || !list.every((raw) => raw !== null && typeof raw === "object" && !Array.isArray(raw)))
    throw new Error("server list is not a list of objects");
  return list.map((raw) => toServerEntry(raw));
}

export function fetchServerDetails(server: Pick<ServerEntry, "ip">): Promise<ServerInformation> {
  return fetchJson<ServerInformation>(URLS.serverInfo(server.ip));
}

/** The CDN list; an empty list when the answer is not a JSON list. */
export async function fetchCDNListRaw(): Promise<CdnListEntry[]> {
  const text = await callCommand("fetch_cdn_list", { apiUrl: URLS.API_MAIN });
  try {
    const list = JSON.parse(text);
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

/** 1 when the server answered with success, -1 otherwise. */
export async function pingServer(server: Pick<ServerEntry, "ip">): Promise<number> {
  return (await callCommand("ping_server", { serverIp: server.ip })) === 1 ? 1 : -1;
}

type LaunchListener = () => void;
const launchListeners = new Set<LaunchListener>();

/** Calls `fn` each time `launchGame` has been answered with success (the game process started); gives the removal. */
export function onGameLaunched(fn: LaunchListener): () => void {
  launchListeners.add(fn);
  return () => {
    launchListeners.delete(fn);
  };
}

export async function launchGame(
  gamePath: string,
  serverId: string,
  serverName: string,
  serverIp: string,
  loginToken: string,
  userId: string | number,
  discordAppId?: string | null,
  closeOnExit?: boolean,
  disableProxy?: boolean,
): Promise<null> {
  const reply = await callCommand("launch_game", {
    gamePath,
    serverId,
    serverName,
    serverIp,
    loginToken,
    userId: String(userId),
    discordAppId: discordAppId ? discordAppId : null,
    closeOnExit: closeOnExit ?? false,
    disableProxy: disableProxy ?? false,
  });
  for (const fn of [...launchListeners]) {
    try {
      fn();
    } catch (e) {
      console.error("A game-launch listener failed:", e);
    }
  }
  return reply;
}

export const checkProcessRunning = (processName: string) => callCommand("check_process_running", { processName });
export const cleanMods = (gamePath: string) => callCommand("clean_mods", { gamePath });
export const grantFolderPermissions = (path: string) => callCommand("grant_folder_permissions", { path });
export const fetchModInfo = (serverIp: string) =>
  callCommand("fetch_mod_info", { serverIp }) as Promise<ModInfo | null | string>;
export const downloadRuzEvuModules = (gamePath: string, ruzevuCdn: string) =>
  callCommand("download_ruzevu_modules", { gamePath, ruzevuCdn });
export const downloadMods = (basePath: string, serverId: string, gamePath: string) =>
  callCommand("download_mods", { basePath, serverId, gamePath });
export const downloadGame = (cdnUrl: string, gamePath: string) => callCommand("download_game", { cdnUrl, gamePath });
export const verifyGameFiles = (cdnUrl: string, gamePath: string) =>
  callCommand("verify_game_files", { cdnUrl, gamePath });
export const repairGameFiles = (cdnUrl: string, gamePath: string, corruptedFiles: string[]) =>
  callCommand("repair_game_files", { cdnUrl, gamePath, corruptedFiles });
export const removeServerMods = (gamePath: string) => callCommand("remove_server_mods", { gamePath });
export const getGameLanguage = () => callCommand("get_game_language");
export const setGameLanguage = (language: string) => callCommand("set_game_language", { language });
export const getGameSettings = () => callCommand("get_game_settings");
export const setGameSettings = (settings: GameSettings) => callCommand("set_game_settings", { settings });
export const getSystemInfo = (): Promise<SystemInfo> => callCommand("get_system_info");
export const getHwidInfo = () => callCommand("get_hwid_info");
export const discordRpcInit = () => callCommand("discord_rpc_init");
/** Clears the presence and closes the Discord connection. */
export const discordRpcStop = () => callCommand("discord_rpc_stop");
export const hashStringMd5 = (input: string) => callCommand("hash_string_md5", { input });

/** Whether the folder holds the game (its nfsw.exe). */
export function validateGameFolder(dir: string): Promise<boolean> {
  return callCommand("check_file_exists", { path: joinPath(dir, "nfsw.exe") });
}

/**
 * The chosen game folder, or null when the dialog was cancelled. The dialog
 * opens in `startIn` (the folder set so far) when one is given.
 */
export async function pickGameFolder(startIn = ""): Promise<string | null> {
  const title = "Select game folder";
  if (startIn === "") return pickFolder(title);
  const picked = await invoke<string | string[] | null>("plugin:dialog|open", {
    options: { directory: true, multiple: false, title, defaultPath: startIn },
  });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked ?? null;
}

const ACTIVITY_KEYS = [
  "state",
  "details",
  "largeImage",
  "largeText",
  "smallImage",
  "smallText",
  "button1Label",
  "button1Url",
  "button2Label",
  "button2Url",
] as const;

export function discordRpcUpdate(activity: PresenceActivity): Promise<null> {
  const args: PresenceActivity = {};
  for (const key of ACTIVITY_KEYS) if (activity[key] !== undefined) args[key] = activity[key];
  return callCommand("discord_rpc_update", args);
}

/** Hands a password to the desktop's secret store under the server id. */
export const storeServerPassword = (serverId: string, password: string) =>
  callCommand("store_server_password", { serverId, password });
/** The stored password of a server, or null when none is stored. */
export const readServerPassword = (serverId: string) => callCommand("read_server_password", { serverId });
