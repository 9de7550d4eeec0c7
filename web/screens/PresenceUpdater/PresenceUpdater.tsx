// Keeps the Discord presence in step with the launcher while no game runs.
// During a run the native side shows the in-game presence; with presence
// turned off nothing is shown at all, in the launcher or for a run.
import { useEffect, useRef, useState } from "react";
import { getVersion } from "../../lib/bridge";
import { discordRpcInit, discordRpcStop, discordRpcUpdate, onGameLaunched } from "../../lib/native";
import { useAppStore, type GameStatus } from "../../stores/appStore";
import { useServerStore } from "../../stores/serverStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { launcherActivity } from "./presence";

const isRunActive = (status: GameStatus) => status === "launching" || status === "running";
const presenceOff = () => useSettingsStore.getState().settings.disableRPC === true;
const clearPresence = () => {
  discordRpcStop().catch(() => {});
};

export function PresenceUpdater() {
  const page = useAppStore((s) => s.currentPage);
  const gameStatus = useAppStore((s) => s.gameStatus);
  const isLoggedIn = useAppStore((s) => s.isLoggedIn);
  const selectedServer = useServerStore((s) => s.selectedServer);
  const disabled = useSettingsStore((s) => s.settings.disableRPC === true);
  const [version, setVersion] = useState<string | null>(null);

  // Set by the first successful connection, never cleared.
  const connected = useRef(false);
  const gameWasActive = useRef(false);
  const previousDisabled = useRef<boolean | null>(null);
  const previousStatus = useRef<GameStatus | null>(null);

  useEffect(() => {
    let alive = true;
    getVersion().then(
      (v) => alive && setVersion(v),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  // Connect when presence is (or becomes) on; clear it when it is turned off.
  useEffect(() => {
    const before = previousDisabled.current;
    previousDisabled.current = disabled;
    if (!disabled) {
      discordRpcInit().then(
        () => {
          connected.current = true;
        },
        () => {},
      );
    } else if (before === false) {
      clearPresence();
    }
  }, [disabled]);

  // One pass per change of what the presence shows.
  useEffect(() => {
    if (disabled || !connected.current) return;
    if (isRunActive(gameStatus)) {
      gameWasActive.current = true;
      return;
    }
    const activity = launcherActivity({ page, isLoggedIn, selectedServer, version });
    void (async () => {
      if (gameWasActive.current) {
        gameWasActive.current = false;
        // Back from the server's presence application to the launcher's own.
        await discordRpcInit().catch(() => {});
      }
      await discordRpcUpdate(activity).catch(() => {});
    })();
  }, [page, gameStatus, isLoggedIn, selectedServer, disabled, version]);

  // With presence off, a game run shows nothing either: the launch connects
  // the in-game presence, so it is cleared once the game has started, when it
  // reaches its server and when the run ends.
  useEffect(
    () =>
      onGameLaunched(() => {
        if (presenceOff()) clearPresence();
      }),
    [],
  );
  useEffect(() => {
    const before = previousStatus.current;
    previousStatus.current = gameStatus;
    if (before === null || before === gameStatus || !presenceOff()) return;
    if (gameStatus === "running" || gameStatus === "idle") clearPresence();
  }, [gameStatus]);

  return null;
}
