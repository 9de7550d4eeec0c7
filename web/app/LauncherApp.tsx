import { useEffect, useRef } from "react";
import { cleanMods } from "../lib/native";
import { useAppStore } from "../stores/appStore";
import { useSettingsStore } from "../stores/settingsStore";
import { BackgroundSlideshow } from "../components/shell/BackgroundSlideshow";
import { LaunchOverlay } from "../components/shell/LaunchOverlay";
import { PageSwitcher } from "../components/shell/PageSwitcher";
import { slots } from "../components/shell/slots";
import { SplashScreen } from "../components/shell/SplashScreen";
import { TitleBar } from "../components/shell/TitleBar";

/** Reload and developer keys: F5, F12, Ctrl+Shift+I/J/C and Ctrl+u. */
export function isBlockedKey(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "shiftKey">): boolean {
  if (e.key === "F5" || e.key === "F12") return true;
  if (e.ctrlKey && e.shiftKey && ["I", "J", "C"].includes(e.key)) return true;
  return e.ctrlKey && e.key === "u";
}

function useBlockedKeysAndMenu() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isBlockedKey(e)) e.preventDefault();
    };
    const onMenu = (e: Event) => e.preventDefault();
    window.addEventListener("keydown", onKey);
    window.addEventListener("contextmenu", onMenu);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("contextmenu", onMenu);
    };
  }, []);
}

/** Undoes a previous run's mods once per run, as soon as a game folder is known. */
function useCleanModsOnce() {
  const folder = useSettingsStore((s) => s.settings.installationDirectory);
  const done = useRef(false);
  useEffect(() => {
    if (done.current || typeof folder !== "string" || folder === "") return;
    done.current = true;
    cleanMods(folder).catch(() => {});
  }, [folder]);
}

export function LauncherApp() {
  const onSplash = useAppStore((s) => s.currentPage === "splash");
  const disableSlideshow = useSettingsStore((s) => s.settings.disableSlideshow === true);
  useBlockedKeysAndMenu();
  useCleanModsOnce();
  const { PresenceUpdater, ServerSidebar } = slots;

  return (
    <>
      <PresenceUpdater />
      {onSplash ? (
        <SplashScreen />
      ) : (
        <div className="shell" data-testid="shell">
          <TitleBar />
          <div className="shell-row">
            <ServerSidebar />
            <main className="shell-main">
              <BackgroundSlideshow disabled={disableSlideshow} />
              <div className="shell-content">
                <PageSwitcher />
              </div>
            </main>
          </div>
          <LaunchOverlay />
        </div>
      )}
    </>
  );
}
