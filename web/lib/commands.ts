// The typed map of every launcher command and native event the page uses.
// A command's name, mode and argument keys and kinds come from
// native-commands.json, which the native build writes from its command table
// together with the declaration that gives TypeScript their literal types;
// the page only adds what the table cannot say: the type of each argument
// kind (KindTypes) and of each reply (CommandReplies).
import { invoke } from "./bridge";
import table from "./native-commands.json";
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

type Row = (typeof table)[number];
export type CommandName = Row["name"];
type RowOf<N extends CommandName> = Extract<Row, { name: N }>;

/** Every launcher command by name, as the native table lists it. */
export const COMMANDS = Object.fromEntries(table.map((row) => [row.name, row])) as {
  readonly [N in CommandName]: RowOf<N>;
};

interface KindTypes {
  text: string;
  optional_text: string | null;
  boolean: boolean;
  text_list: string[];
  game_settings: GameSettings;
}

type ArgOf<N extends CommandName> = RowOf<N>["args"][number];

/** The argument object of a command: optional texts may be left out or null. */
export type CommandArgs<N extends CommandName> = {
  [A in ArgOf<N> as A["kind"] extends "optional_text" ? never : A["key"]]: KindTypes[A["kind"]];
} & { [A in ArgOf<N> as A["kind"] extends "optional_text" ? A["key"] : never]?: string | null };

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

type ArgsParam<N extends CommandName> = [ArgOf<N>] extends [never] ? [] : [args: CommandArgs<N>];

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
