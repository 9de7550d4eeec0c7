import { useEffect, useRef } from "react";
import { cleanMods, validateGameFolder } from "../lib/native";
import { useAppStore } from "../stores/appStore";
import { useSettingsStore } from "../stores/settingsStore";
import { forgetTypedFolder, isTypedFolder } from "../state/typedFolder";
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

/**
 * Undoes a previous run's mods once per run, as soon as a game folder is
 * known. A folder typed into the settings page is stored at each keystroke:
 * that one is cleaned only once it holds the game, never a half-typed path
 * (a clean-up removes the folder's "modules" and makes "scripts" there).
 */
function useCleanModsOnce() {
  const folder = useSettingsStore((s) => s.settings.installationDirectory);
  const done = useRef(false);
  useEffect(forgetTypedFolder, []);
  useEffect(() => {
    if (done.current || typeof folder !== "string" || folder === "") return;
    const clean = () => {
      done.current = true;
      cleanMods(folder).catch(() => {});
    };
    if (!isTypedFolder(folder)) return clean();
    let current = true;
    validateGameFolder(folder).then(
      (holdsGame) => {
        if (current && holdsGame && !done.current) clean();
      },
      () => {},
    );
    return () => {
      current = false;
    };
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
