// The typed map of every launcher command and native event the page uses.
// COMMANDS mirrors the native command table (name, mode, argument keys and
// kinds); a test compares it with lib/native-commands.json, so the two sides
// cannot drift apart. Argument types are derived from the kinds; reply types
// are listed in CommandReplies.
import { invoke } from "./bridge";
import type {
  DownloadEvent,
  DxvkStatus,
  FolderAccessStatus,
  GameSettings,
  LauncherGamePresence,
  ModInfo,
  SystemInfo,
  UpdateInfo,
  UrlFetchResult,
  VerifyEvent,
} from "./types";

export type ArgKind = "text" | "optional_text" | "boolean" | "text_list" | "game_settings";
export type CommandMode = "sync" | "async";

interface Spec<A extends Record<string, ArgKind>> {
  mode: CommandMode;
  args: A;
}

const sync = <A extends Record<string, ArgKind> = {}>(args = {} as A): Spec<A> => ({ mode: "sync", args });
const async = <A extends Record<string, ArgKind> = {}>(args = {} as A): Spec<A> => ({ mode: "async", args });

const T = "text";
const OT = "optional_text";
const B = "boolean";

export const COMMANDS = {
  add_defender_exclusions: sync({ gamePath: T, which: T }),
  add_firewall_rules: sync({ gamePath: T, which: T }),
  check_defender_api: sync(),
  check_defender_exclusions: sync({ gamePath: T }),
  check_dxvk: sync({ gamePath: T }),
  check_file_exists: sync({ path: T }),
  check_firewall_api: sync(),
  check_firewall_rules: sync(),
  check_folder_permissions: sync({ gamePath: T }),
  check_for_updates: async(),
  check_process_running: sync({ processName: T }),
  clean_mods: sync({ gamePath: T }),
  discord_rpc_init: sync(),
  discord_rpc_reconnect: sync({ appId: OT }),
  discord_rpc_stop: sync(),
  discord_rpc_update: sync({
    state: OT,
    details: OT,
    largeImage: OT,
    largeText: OT,
    smallImage: OT,
    smallText: OT,
    button1Label: OT,
    button1Url: OT,
    button2Label: OT,
    button2Url: OT,
  }),
  download_game: async({ cdnUrl: T, gamePath: T }),
  download_mods: async({ basePath: T, serverId: T, gamePath: T }),
  download_ruzevu_modules: async({ gamePath: T, ruzevuCdn: T }),
  download_update: async({ exeName: T }),
  fetch_cdn_list: async({ apiUrl: T }),
  fetch_mod_info: async({ serverIp: T }),
  fetch_server_list: async({ apiUrl: T }),
  fetch_url: async({ url: T, method: OT, body: OT, contentType: OT }),
  fix_folder_permissions: sync({ gamePath: T }),
  game_exit_handled: async(),
  get_game_language: sync(),
  get_game_settings: sync(),
  get_hwid_info: sync(),
  get_system_info: sync(),
  get_wine_version: sync(),
  grant_folder_permissions: sync({ path: T }),
  hash_file_md5: sync({ path: T }),
  hash_string_md5: sync({ input: T }),
  install_dxvk: async({ gamePath: T }),
  install_update: async({ installerPath: T }),
  launch_game: async({
    gamePath: T,
    serverId: T,
    serverName: T,
    serverIp: T,
    loginToken: T,
    userId: T,
    discordAppId: OT,
    closeOnExit: B,
    disableProxy: B,
  }),
  list_game_files: sync({ directory: T }),
  pick_directory: async(),
  ping_server: async({ serverIp: T }),
  read_server_password: async({ serverId: T }),
  read_settings_file: sync({ path: T }),
  remove_defender_exclusions: sync({ gamePath: T, which: T }),
  remove_dxvk: sync({ gamePath: T }),
  remove_firewall_rules: sync({ which: T }),
  remove_server_mods: sync({ gamePath: T }),
  repair_game_files: async({ cdnUrl: T, gamePath: T, corruptedFiles: "text_list" }),
  set_game_language: sync({ language: T }),
  set_game_settings: sync({ settings: "game_settings" }),
  show_window: sync(),
  store_server_password: async({ serverId: T, password: T }),
  test_xml_access: sync(),
  verify_game_files: async({ cdnUrl: T, gamePath: T }),
  write_settings_file: sync({ path: T, content: T }),
} as const;

export type CommandName = keyof typeof COMMANDS;

interface KindTypes {
  text: string;
  optional_text: string | null;
  boolean: boolean;
  text_list: string[];
  game_settings: GameSettings;
}

type ArgSpecOf<N extends CommandName> = (typeof COMMANDS)[N]["args"];
type RequiredKeys<S> = { [K in keyof S]: S[K] extends "optional_text" ? never : K }[keyof S];
type OptionalKeys<S> = { [K in keyof S]: S[K] extends "optional_text" ? K : never }[keyof S];

/** The argument object of a command: optional texts may be left out or null. */
export type CommandArgs<N extends CommandName> = {
  [K in RequiredKeys<ArgSpecOf<N>>]: KindTypes[ArgSpecOf<N>[K] & ArgKind];
} & { [K in OptionalKeys<ArgSpecOf<N>>]?: string | null };

/** What each command answers (null for a command without a result). */
export interface CommandReplies {
  add_defender_exclusions: null;
  add_firewall_rules: null;
  check_defender_api: null;
  check_defender_exclusions: LauncherGamePresence;
  check_dxvk: DxvkStatus;
  check_file_exists: boolean;
  check_firewall_api: null;
  check_firewall_rules: LauncherGamePresence;
  check_folder_permissions: FolderAccessStatus;
  check_for_updates: UpdateInfo | null;
  check_process_running: boolean;
  clean_mods: null;
  discord_rpc_init: null;
  discord_rpc_reconnect: null;
  discord_rpc_stop: null;
  discord_rpc_update: null;
  download_game: null;
  download_mods: null;
  download_ruzevu_modules: null;
  /** The full path of the downloaded installer. */
  download_update: string;
  /** The body of cdn_list.json as text, whatever the HTTP status. */
  fetch_cdn_list: string;
  fetch_mod_info: ModInfo | null | string;
  /** The body of serverlist.json as text, whatever the HTTP status. */
  fetch_server_list: string;
  fetch_url: UrlFetchResult;
  fix_folder_permissions: null;
  /** The page has taken "game-exited" in; a close-on-exit may end the launcher now. */
  game_exit_handled: null;
  get_game_language: string;
  get_game_settings: GameSettings;
  /** [HWID, HIDDEN_HWID], each 40 upper-case hex digits. */
  get_hwid_info: [string, string];
  get_system_info: SystemInfo;
  get_wine_version: string;
  grant_folder_permissions: null;
  hash_file_md5: string;
  hash_string_md5: string;
  install_dxvk: null;
  install_update: null;
  launch_game: null;
  list_game_files: string[];
  pick_directory: string | null;
  /** 1 when the server answered 2xx, -1 otherwise. */
  ping_server: number;
  /** The stored password, or null when none is stored. */
  read_server_password: string | null;
  read_settings_file: string;
  remove_defender_exclusions: null;
  remove_dxvk: null;
  remove_firewall_rules: null;
  remove_server_mods: null;
  repair_game_files: null;
  set_game_language: null;
  set_game_settings: null;
  show_window: null;
  store_server_password: null;
  test_xml_access: unknown;
  /** Relative paths of the bad files. */
  verify_game_files: string[];
  write_settings_file: null;
}

// Every command has a reply type and nothing else does.
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
const replyMapIsComplete: Same<keyof CommandReplies, CommandName> = true;
void replyMapIsComplete;

type ArgsParam<N extends CommandName> = keyof ArgSpecOf<N> extends never ? [] : [args: CommandArgs<N>];

/** Calls a launcher command with its typed arguments; rejects with the native error text. */
export function callCommand<N extends CommandName>(name: N, ...args: ArgsParam<N>): Promise<CommandReplies[N]> {
  return invoke<CommandReplies[N]>(name, args[0]);
}

/** Payloads of the native events the page hears. */
export interface NativeEvents {
  "download-progress": DownloadEvent;
  "verify-progress": VerifyEvent;
  /** The game reached its server (sent by the local proxy, possibly more than once). */
  "game-running": null;
  /** The game's exit code, after every end of the game. */
  "game-exited": number;
  /** The non-zero exit code, before "game-exited". */
  "game-crashed": number;
}

export type NativeEventName = keyof NativeEvents;

export const NATIVE_EVENTS: readonly NativeEventName[] = [
  "download-progress",
  "verify-progress",
  "game-running",
  "game-exited",
  "game-crashed",
];
