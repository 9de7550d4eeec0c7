// Under WebDriver (navigator.webdriver), the window tests reach the page's
// stores through window.__SORVEL_TEST__ to set up state no screen offers yet.
// A normal run never has it.
import * as stores from "../stores";
import { editorHostForAutomation, type EditorHost } from "../screens/GameSettingsEditor/automationHost";
import { slideDecoding } from "../components/shell/BackgroundSlideshow";

declare global {
  interface Window {
    __SORVEL_TEST__?: { stores: Record<string, unknown>; gameSettingsEditor?: EditorHost; slideDecoding?: typeof slideDecoding };
  }
}

export function exposeForAutomation(): void {
  if (typeof navigator === "undefined" || navigator.webdriver !== true) return;
  window.__SORVEL_TEST__ = {
    stores: {
      app: stores.useAppStore,
      settings: stores.useSettingsStore,
      servers: stores.useServerStore,
      credentials: stores.useCredentialStore,
      playtime: stores.usePlaytimeStore,
      update: stores.useUpdateStore,
    },
    gameSettingsEditor: editorHostForAutomation(),
    slideDecoding,
  };
}
