// Shapes of the values that cross between the page and the native side, and
// of the records the page keeps about game servers.

/** A server as the page shows and selects it. */
export interface ServerEntry {
  id: string;
  name: string;
  /** The game server's base URL. */
  ip: string;
  category: string;
  bannerUrl?: string;
  iconUrl?: string;
  registeredCount?: number;
  isOfficial?: boolean;
  discordAppId?: string;
  country?: string;
  /** Absent: never probed; 1: the last probe answered 2xx; -1: failed or not probed yet. */
  ping?: number;
}

/** What a game server answers at "/GetServerInformation" (only the fields the page reads). */
export interface ServerInformation {
  modernAuthSupport?: boolean;
  authHash?: string;
  webSignupUrl?: string;
  webRecoveryUrl?: string;
  requireTicket?: boolean;
  discordApplicationID?: string;
  onlineNumber?: number;
  maxUsersAllowed?: number;
  numberOfRegistered?: number;
  serverVersion?: string;
  homePageUrl?: string;
  discordUrl?: string;
  cashRewardMultiplier?: number;
  repRewardMultiplier?: number;
}

export interface UrlFetchResult {
  status: number;
  body: string;
}

export interface CdnListEntry {
  name: string;
  url: string;
}

export interface ModInfo {
  base_path: string | null;
  server_id: string | null;
  features?: unknown[] | null;
}

export type DownloadStatus = "verifying" | "downloading" | "extracting" | "completed";

/** Payload of "download-progress". */
export interface DownloadEvent {
  status: DownloadStatus;
  file_name: string;
  current_file: number;
  total_files: number;
  downloaded_bytes: number;
  total_bytes: number;
  speed: number;
  eta: number;
  error: string | null;
}

/** Payload of "verify-progress". */
export interface VerifyEvent {
  status: "scanning" | "repairing";
  current_file: string;
  current_index: number;
  total_files: number;
  corrupted_count: number;
}

export interface SystemInfo {
  os_name: string;
  os_version: string;
  kernel_version: string;
  hostname: string;
  cpu_brand: string;
  cpu_cores: number;
  total_memory: number;
  used_memory: number;
  total_swap: number;
  used_swap: number;
  gpu_name: string;
  gpu_driver: string;
  disk_free: number;
  disk_total: number;
  disk_kind: "HDD" | "SSD" | "Unknown";
}

/** The game's own options (its UserSettings.xml), 35 keys. */
export interface GameSettings {
  screen_width: number;
  screen_height: number;
  screen_windowed: boolean;
  brightness: number;
  vsync: boolean;
  performance_level: number;
  base_texture_filter: number;
  base_texture_max_anisotropy: number;
  road_texture_filter: number;
  road_texture_max_anisotropy: number;
  car_environment_map: number;
  global_detail_level: number;
  road_reflection: number;
  shader_detail: number;
  shadow_detail: number;
  fsaa_level: number;
  motion_blur: boolean;
  particle_system: boolean;
  post_processing: boolean;
  rain: boolean;
  water_sim: boolean;
  visual_treatment: boolean;
  max_skid_marks: number;
  audio_mode: number;
  audio_quality: number;
  master_volume: number;
  sfx_volume: number;
  car_volume: number;
  speech_volume: number;
  music_volume: number;
  frontend_music_volume: number;
  camera: number;
  transmission: number;
  damage: boolean;
  speed_units: number;
}

export interface LauncherGamePresence {
  has_launcher: boolean;
  has_game: boolean;
}

export interface FolderAccessStatus {
  launcher_ok: boolean;
  game_ok: boolean;
}

export interface DxvkStatus {
  installed: boolean;
  version: string | null;
}

export interface UpdateInfo {
  version: string;
  exe: string;
  publishDate?: string;
  productName?: string;
}

/** Discord presence texts; absent ones are left out of the call. */
export interface PresenceActivity {
  state?: string;
  details?: string;
  largeImage?: string;
  largeText?: string;
  smallImage?: string;
  smallText?: string;
  button1Label?: string;
  button1Url?: string;
  button2Label?: string;
  button2Url?: string;
}
