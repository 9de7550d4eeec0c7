import { create } from "zustand";
import { persist } from "zustand/middleware";
import { DEFAULT_CDN, FORMER_DEFAULT_CDN } from "../lib/config";
import { isRecord, pageStorage, STORAGE_KEYS } from "./persistence";

export type LauncherSettings = {
  installationDirectory: string;
  selectedCDN: string;
  language: string;
  disableProxy: boolean;
  disableRPC: boolean;
  streamingSupport: boolean;
  themeSupport: boolean;
  insider: boolean;
  closeOnGameExit: boolean;
  disableSlideshow: boolean;
};

export const SETTINGS_VERSION = 1;

export const defaultSettings = (): LauncherSettings => ({
  installationDirectory: "",
  selectedCDN: DEFAULT_CDN,
  language: "EN",
  disableProxy: false,
  disableRPC: false,
  streamingSupport: false,
  themeSupport: false,
  insider: false,
  closeOnGameExit: false,
  disableSlideshow: false,
});

export interface SettingsState {
  /** The ten settings; keys of older versions stay and are written back. */
  settings: LauncherSettings & Record<string, unknown>;
  setSettings(partial: Partial<LauncherSettings>): void;
  resetSettings(): void;
}

type Persisted = Pick<SettingsState, "settings">;

/** Older stored settings: version 0 named the former default CDN. */
export function migrateSettings(stored: unknown, version: number): Persisted {
  const state = (isRecord(stored) ? stored : {}) as Persisted;
  if (version === 0 && isRecord(state.settings) && state.settings.selectedCDN === FORMER_DEFAULT_CDN) {
    return { ...state, settings: { ...state.settings, selectedCDN: DEFAULT_CDN } };
  }
  return state;
}

export const createSettingsStore = () =>
  create<SettingsState>()(
    persist(
      (set) => ({
        settings: defaultSettings(),
        setSettings: (partial) => set((s) => ({ settings: { ...s.settings, ...partial } })),
        resetSettings: () => set((s) => ({ settings: { ...s.settings, ...defaultSettings() } })),
      }),
      {
        name: STORAGE_KEYS.settings,
        version: SETTINGS_VERSION,
        storage: pageStorage<Persisted>(),
        partialize: (s) => ({ settings: s.settings }),
        migrate: migrateSettings,
        // A stored record that lacks a key gets that key's default.
        merge: (stored, current) => {
          if (!isRecord(stored) || !isRecord(stored.settings)) return current;
          return { ...current, settings: { ...defaultSettings(), ...stored.settings } as SettingsState["settings"] };
        },
      },
    ),
  );

export const useSettingsStore = createSettingsStore();
