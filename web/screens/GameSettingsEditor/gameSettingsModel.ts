// What the game settings editor shows and how its controls convert: the
// fields by tab and section, the five graphics presets, and the number rules.
import type { GameSettings } from "../../lib/types";

export type TabKey = "video" | "audio" | "gameplay";
export const TABS: readonly TabKey[] = ["video", "audio", "gameplay"];

export type NumberField = { [K in keyof GameSettings]: GameSettings[K] extends number ? K : never }[keyof GameSettings];
export type BoolField = { [K in keyof GameSettings]: GameSettings[K] extends boolean ? K : never }[keyof GameSettings];

export interface Choice {
  value: number;
  label: string;
}

export type Control =
  | { kind: "number"; field: "screen_width" | "screen_height"; label: string; fallback: number }
  | { kind: "checkbox"; field: BoolField; label: string }
  | { kind: "brightness"; field: "brightness"; label: string }
  | { kind: "select"; field: NumberField; label: string; options: readonly Choice[] }
  | { kind: "volume"; field: NumberField; label: string };

export interface Section {
  title: string;
  controls: readonly Control[];
}

const choices = (...pairs: [number, string][]): Choice[] => pairs.map(([value, label]) => ({ value, label }));
const ANISOTROPY = choices([0, "Off"], [2, "2x"], [4, "4x"], [8, "8x"], [16, "16x"]);
const FIVE_LEVELS = choices([0, "Minimum"], [1, "Low"], [2, "Medium"], [3, "High"], [4, "Maximum"]);
const THREE_LEVELS = choices([0, "Minimum"], [1, "Medium"], [2, "Maximum"]);

export const SECTIONS: Record<TabKey, readonly Section[]> = {
  video: [
    {
      title: "Display",
      controls: [
        { kind: "number", field: "screen_width", label: "Resolution Width", fallback: 1024 },
        { kind: "number", field: "screen_height", label: "Resolution Height", fallback: 768 },
        { kind: "checkbox", field: "screen_windowed", label: "Windowed Mode" },
        { kind: "brightness", field: "brightness", label: "Brightness: " },
        { kind: "checkbox", field: "vsync", label: "V-Sync" },
      ],
    },
    {
      title: "Textures",
      controls: [
        { kind: "select", field: "base_texture_filter", label: "Base Texture Filter", options: choices([0, "Bilinear"], [1, "Trilinear"], [2, "Anisotropic"]) },
        { kind: "select", field: "base_texture_max_anisotropy", label: "Anisotropy Level", options: ANISOTROPY },
        { kind: "select", field: "road_texture_filter", label: "Road Texture Filter", options: THREE_LEVELS },
        { kind: "select", field: "road_texture_max_anisotropy", label: "Road Anisotropy", options: ANISOTROPY },
      ],
    },
    {
      title: "Quality",
      controls: [
        { kind: "select", field: "global_detail_level", label: "Global Detail Level", options: FIVE_LEVELS },
        { kind: "select", field: "car_environment_map", label: "Car Environment Map", options: FIVE_LEVELS },
        { kind: "select", field: "road_reflection", label: "Road Reflections", options: THREE_LEVELS },
        // There is no shader level 3.
        { kind: "select", field: "shader_detail", label: "Shader Detail", options: choices([0, "Minimum"], [1, "Low"], [2, "Medium"], [4, "High"]) },
        { kind: "select", field: "shadow_detail", label: "Shadow Detail", options: choices([0, "Low"], [1, "Medium"], [2, "High"]) },
        { kind: "select", field: "fsaa_level", label: "Anti-Aliasing (FSAA)", options: choices([0, "Off"], [2, "2x"], [4, "4x"]) },
      ],
    },
    {
      title: "Effects",
      controls: [
        { kind: "checkbox", field: "motion_blur", label: "Motion Blur" },
        { kind: "checkbox", field: "particle_system", label: "Particle System" },
        { kind: "checkbox", field: "post_processing", label: "Post Processing" },
        { kind: "checkbox", field: "rain", label: "Rain" },
        { kind: "checkbox", field: "water_sim", label: "Water Simulation" },
        { kind: "checkbox", field: "visual_treatment", label: "Visual Treatment" },
        { kind: "select", field: "max_skid_marks", label: "Max Skid Marks", options: choices([0, "Off"], [1, "Low"], [2, "High"]) },
      ],
    },
  ],
  audio: [
    {
      title: "Audio Settings",
      controls: [
        { kind: "select", field: "audio_mode", label: "Audio Mode", options: choices([1, "Stereo"], [2, "Surround"]) },
        { kind: "select", field: "audio_quality", label: "Audio Quality", options: choices([0, "Low (Filter On)"], [1, "High (Filter Off)"]) },
        { kind: "volume", field: "master_volume", label: "Master Volume" },
        { kind: "volume", field: "sfx_volume", label: "SFX Volume" },
        { kind: "volume", field: "car_volume", label: "Car Volume" },
        { kind: "volume", field: "speech_volume", label: "Speech Volume" },
        { kind: "volume", field: "music_volume", label: "Event Music Volume" },
        { kind: "volume", field: "frontend_music_volume", label: "Menu Music Volume" },
      ],
    },
  ],
  gameplay: [
    {
      title: "Gameplay Settings",
      controls: [
        { kind: "select", field: "camera", label: "Default Camera", options: choices([0, "Bumper"], [1, "Hood"], [2, "Near"], [3, "Far"]) },
        { kind: "select", field: "transmission", label: "Transmission", options: choices([0, "Automatic"], [1, "Manual"]) },
        { kind: "select", field: "speed_units", label: "Speed Units", options: choices([0, "KM/H"], [1, "MPH"]) },
        { kind: "checkbox", field: "damage", label: "Car Damage" },
      ],
    },
  ],
};

export type PresetValues = Pick<
  GameSettings,
  | "performance_level"
  | "base_texture_filter"
  | "base_texture_max_anisotropy"
  | "road_texture_filter"
  | "road_texture_max_anisotropy"
  | "car_environment_map"
  | "global_detail_level"
  | "road_reflection"
  | "shader_detail"
  | "shadow_detail"
  | "fsaa_level"
  | "motion_blur"
  | "particle_system"
  | "post_processing"
  | "rain"
  | "water_sim"
  | "visual_treatment"
  | "max_skid_marks"
>;

export const PRESET_LABELS = ["Min", "Low", "Med", "High", "Max"] as const;

// One column per preset, "Min" to "Max".
const PRESET_TABLE: { [K in keyof PresetValues]: [PresetValues[K], PresetValues[K], PresetValues[K], PresetValues[K], PresetValues[K]] } = {
  performance_level: [0, 1, 2, 3, 4],
  base_texture_filter: [0, 0, 1, 2, 2],
  base_texture_max_anisotropy: [0, 0, 2, 8, 16],
  road_texture_filter: [0, 0, 1, 2, 2],
  road_texture_max_anisotropy: [0, 0, 2, 8, 16],
  car_environment_map: [0, 1, 2, 3, 4],
  global_detail_level: [0, 1, 2, 3, 4],
  road_reflection: [0, 0, 1, 2, 2],
  shader_detail: [0, 1, 2, 4, 4],
  shadow_detail: [0, 0, 1, 2, 2],
  fsaa_level: [0, 0, 0, 2, 4],
  motion_blur: [false, false, false, true, true],
  particle_system: [false, true, true, true, true],
  post_processing: [false, false, true, true, true],
  rain: [false, true, true, true, true],
  water_sim: [false, false, true, true, true],
  visual_treatment: [false, false, false, true, true],
  max_skid_marks: [0, 0, 1, 2, 2],
};

/** The five presets, index 0 ("Min") to 4 ("Max"); each sets 18 fields. */
export const graphicsPresets: readonly PresetValues[] = PRESET_LABELS.map((_, i) => {
  const preset = {} as Record<string, number | boolean>;
  for (const [field, column] of Object.entries(PRESET_TABLE)) preset[field] = column[i];
  return preset as unknown as PresetValues;
});

export function applyPreset(record: GameSettings, index: number): GameSettings {
  const preset = graphicsPresets[index];
  return preset ? { ...record, ...preset } : record;
}

/** A resolution entry: its whole-number part; empty, unreadable or 0 gives the fallback. */
export function resolutionValue(entry: string, fallback: number): number {
  const n = entry.trim() === "" ? NaN : Math.trunc(Number(entry));
  return Number.isFinite(n) && n !== 0 ? n : fallback;
}

/** The shortest decimal text that reads back as the same 32-bit float (0.525 for 0.52499997...). */
export function shortestFloat32(x: number): string {
  if (!Number.isFinite(x)) return String(x);
  const f = Math.fround(x);
  if (f === 0) return "0";
  for (let digits = 1; digits <= 9; digits++) {
    const text = f.toPrecision(digits);
    if (Math.fround(Number(text)) === f) return String(Number(text));
  }
  return String(f);
}

/**
 * A volume (0 to 1) in whole percent, halves upwards, computed on the decimal
 * digits of its shortest 32-bit form so that no binary fraction tips a half
 * the wrong way: 0.525 gives 53, 0.285 gives 29.
 */
export function volumePercent(volume: number): number {
  const text = shortestFloat32(volume);
  const m = /^(-?)(\d+)(?:\.(\d+))?(?:e([+-]?\d+))?$/.exec(text);
  if (!m) return Math.round(volume * 100);
  const negative = m[1] === "-";
  const fraction = m[3] ?? "";
  const digits = m[2] + fraction;
  // value = digits x 10^exp; percent = digits x 10^(exp + 2)
  const exp = Number(m[4] ?? 0) - fraction.length + 2;
  let whole: bigint;
  let roundUp: boolean;
  if (exp >= 0) {
    whole = BigInt(digits + "0".repeat(exp));
    roundUp = false;
  } else {
    const cut = digits.length + exp;
    whole = cut > 0 ? BigInt(digits.slice(0, cut)) : 0n;
    const dropped = cut >= 0 ? digits.slice(cut) : "0".repeat(-cut) + digits;
    const first = Number(dropped[0]);
    const restNonZero = /[1-9]/.test(dropped.slice(1));
    // Halves go towards +infinity, as Math.round does.
    roundUp = negative ? first > 5 || (first === 5 && restNonZero) : first >= 5;
  }
  if (roundUp) whole += 1n;
  const n = Number(whole);
  return negative && n !== 0 ? -n : n;
}

export const NOT_FOUND_MESSAGE = "UserSettings.xml not found. Please launch the game at least once to create the settings file.";

/** The error view's text for a failed load. */
export function loadErrorMessage(text: string): string {
  return text.includes("not found") ? NOT_FOUND_MESSAGE : `Failed to load settings: ${text}`;
}

/** The alert's text for a failed save, whatever the native side said. */
export const SAVE_ERROR_MESSAGE = "Failed to save settings. Make sure the game has been launched at least once.";
