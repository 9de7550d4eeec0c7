// Puts the page's store instances back to their initial state (tests share one module instance).
import { useAppStore } from "../stores/appStore";
import { useCredentialStore } from "../stores/credentialStore";
import { usePlaytimeStore } from "../stores/playtimeStore";
import { useServerStore } from "../stores/serverStore";
import { useSettingsStore } from "../stores/settingsStore";
import { useUpdateStore } from "../stores/updateStore";

export function resetAllStores(): void {
  for (const store of [useAppStore, useSettingsStore, useServerStore, useCredentialStore, usePlaytimeStore, useUpdateStore] as const) {
    (store as { setState(s: unknown, replace: true): void }).setState(store.getInitialState(), true);
  }
}
