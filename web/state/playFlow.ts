// The PLAY run: prepare the game folder, install the server's modules and
// mods, launch the game, wait for it to reach its server, watch it, and at
// its end record the time played and sign the user out. It lives here, beside
// the stores, because it outlives any page; the game status in AppStore is
// what the rest of the page follows.
import { create } from "zustand";
import { errorText } from "../lib/bridge";
import { callCommand } from "../lib/commands";
import {
  checkProcessRunning,
  cleanMods,
  downloadMods,
  downloadRuzEvuModules,
  fetchModInfo,
  grantFolderPermissions,
  launchGame,
  URLS,
} from "../lib/native";
import type { ModInfo, ServerEntry } from "../lib/types";
import { useAppStore } from "../stores/appStore";
import { usePlaytimeStore } from "../stores/playtimeStore";
import { useServerStore } from "../stores/serverStore";
import { useSettingsStore } from "../stores/settingsStore";
import { followGameFileProgress } from "./gameFiles";
import { nativeEventReady, onNativeEvent, setGameExitAcknowledger } from "./nativeEvents";
import { showSignInCardError } from "./signInCard";

export const GAME_PROCESS = "nfsw.exe";
/** How long the page waits for the game to reach its server (ms). */
export const GAME_RUNNING_WAIT_MS = 180_000;
/** Period of the process watch while the game runs (ms). */
export const PROCESS_WATCH_MS = 2_000;
/** After a crash: the status goes idle this much later, and the sign-out follows after another pause (ms). */
export const CRASH_IDLE_MS = 600;
export const CRASH_SIGN_OUT_MS = 300;

export const TEXTS = {
  preparing: "Preparing...",
  modules: "Installing RuzEvu modules...",
  mods: "Downloading mods...",
  invalidSession: "Invalid session — please sign in again",
  timedOut: "Game did not connect to server within 3 minutes",
  crashed: "The game crashed. You have been signed out — mod files have been cleaned.",
  endedEarly: "The game closed before it connected to the server.",
  crashedEarly: (code: number) => `The game crashed before it connected to the server (exit code ${code}).`,
} as const;

/** A message for the sign-in card; `seq` tells a repeated text apart. */
export interface PlayMessage {
  text: string;
  seq: number;
}

export interface PlayState {
  /** A run is in its preparation (before the launch): PLAY refuses a second one. */
  preparing: boolean;
  /** The last failure or crash text of a run, for the sign-in card. */
  message: PlayMessage | null;
}

export const usePlayStore = create<PlayState>()(() => ({ preparing: false, message: null }));

let messageSeq = 0;
// The sign-in card shows it; one sent while no card is shown waits for the next card.
function showMessage(text: string) {
  usePlayStore.setState({ message: { text, seq: ++messageSeq } });
  showSignInCardError(text);
}

/** The mod source of a server, when its mod information names one. */
function modSource(info: ModInfo | string | null | undefined): { basePath: string; serverId: string } | null {
  if (info === null || typeof info !== "object") return null;
  const { base_path: basePath, server_id: serverId } = info;
  if (typeof basePath !== "string" || basePath === "" || typeof serverId !== "string" || serverId === "") return null;
  return { basePath, serverId };
}

type Phase =
  | "preparing"
  | "launching" // the launch request is under way; events are held until it answers
  | "waiting" // the game was started; waiting for it to reach its server
  | "running"
  | "gone" // the process watch no longer finds the game; its end events are still awaited
  | "ended";

type HeldEvent = ["game-running", null] | ["game-crashed", number] | ["game-exited", number];

class PlayRun {
  private phase: Phase = "preparing";
  private startedAt: number | null = null;
  private goneAt: number | null = null;
  private crashed = false;
  private crashCode: number | null = null;
  private held: HeldEvent[] = [];
  private unsubscribes: (() => void)[] = [];
  private waitTimer: ReturnType<typeof setTimeout> | null = null;
  private startPoll: ReturnType<typeof setInterval> | null = null;
  private watch: ReturnType<typeof setInterval> | null = null;
  // Bumped whenever the watch stops, so an answer still under way is ignored.
  private watchRound = 0;
  private checking = false;
  // The process watch has seen the game at least once.
  private seen = false;

  constructor(
    private readonly server: ServerEntry,
    private readonly folder: string,
    private readonly closeOnExit: boolean,
    private readonly disableProxy: boolean,
  ) {}

  get isPreparing() {
    return this.phase === "preparing" || this.phase === "launching";
  }

  get isOver() {
    return this.phase === "ended";
  }

  async run(): Promise<void> {
    try {
      await this.steps();
    } catch (e) {
      if (!this.isOver) this.fail(errorText(e));
    }
  }

  private async steps(): Promise<void> {
    const app = () => useAppStore.getState();
    const progress = app().setDownloadProgress;
    usePlayStore.setState({ preparing: true });
    // The preparation reports through "download-progress" onto the download card.
    followGameFileProgress();

    progress({ status: "verifying", fileName: TEXTS.preparing });
    await cleanMods(this.folder).catch(() => {});
    await grantFolderPermissions(this.folder).catch(() => {});
    const mods = modSource(await fetchModInfo(this.server.ip).catch(() => null));
    if (mods) {
      try {
        progress({ status: "downloading", fileName: TEXTS.modules });
        await downloadRuzEvuModules(this.folder, URLS.RUZEVU_CDN);
        progress({ status: "downloading", fileName: TEXTS.mods });
        await downloadMods(mods.basePath, mods.serverId, this.folder);
      } catch (e) {
        const text = errorText(e);
        // The progress card gives way: the preparation is over, and failed.
        progress({ status: "error", fileName: text });
        return this.fail(text);
      }
    }
    progress({ status: "idle" });

    const { loginToken, userId } = app();
    const user = userId ? String(userId) : "0";
    if (typeof loginToken !== "string" || loginToken === "" || user === "undefined") {
      app().logout();
      return this.fail(TEXTS.invalidSession);
    }

    app().setGameStatus("launching");
    this.phase = "launching";
    const stored = useServerStore.getState();
    const details = stored.selectedServer?.id === this.server.id ? stored.selectedServerDetails : null;
    const discordAppId = details?.discordApplicationID || this.server.discordAppId || null;

    // Listen before the launch: a game that ends at once must not end unheard.
    await this.listen();
    try {
      await launchGame(
        this.folder,
        this.server.id,
        this.server.name,
        this.server.ip,
        loginToken,
        user,
        discordAppId,
        this.closeOnExit,
        this.disableProxy,
      );
    } catch (e) {
      return this.fail(errorText(e));
    }
    this.phase = "waiting";
    usePlayStore.setState({ preparing: false });
    this.waitTimer = setTimeout(() => this.fail(TEXTS.timedOut), GAME_RUNNING_WAIT_MS);
    // Without the proxy nothing may ever say the game reached its server: a
    // running game process counts as that.
    if (this.disableProxy) this.startPoll = setInterval(() => this.checkProcess(), PROCESS_WATCH_MS);
    for (const [event, payload] of this.held.splice(0)) this.onEvent(event, payload);
  }

  private async listen(): Promise<void> {
    this.unsubscribes.push(
      onNativeEvent("game-running", () => this.onEvent("game-running", null)),
      onNativeEvent("game-crashed", (code) => this.onEvent("game-crashed", code)),
      onNativeEvent("game-exited", (code) => this.onEvent("game-exited", code)),
    );
    await Promise.all([nativeEventReady("game-running"), nativeEventReady("game-crashed"), nativeEventReady("game-exited")]);
  }

  private unlisten() {
    for (const off of this.unsubscribes.splice(0)) off();
  }

  private onEvent(event: HeldEvent[0], payload: number | null): void {
    if (this.phase === "launching") {
      this.held.push([event, payload] as HeldEvent);
      return;
    }
    const code = typeof payload === "number" ? payload : 1;
    if (this.phase === "waiting") {
      if (event === "game-running") this.enterRunning();
      else if (event === "game-crashed") this.crashCode = code;
      else this.fail(this.crashCode !== null || code !== 0 ? TEXTS.crashedEarly(this.crashCode ?? code) : TEXTS.endedEarly);
      return;
    }
    if (this.phase !== "running" && this.phase !== "gone") return;
    if (event === "game-crashed") this.onCrash();
    else if (event === "game-exited") this.onExit();
  }

  private enterRunning() {
    this.stopWaiting();
    this.phase = "running";
    useAppStore.getState().setGameStatus("running");
    this.startedAt = Date.now();
    this.watch = setInterval(() => this.checkProcess(), PROCESS_WATCH_MS);
  }

  private checkProcess() {
    if (this.checking) return;
    this.checking = true;
    const round = this.watchRound;
    checkProcessRunning(GAME_PROCESS).then(
      (alive) => {
        this.checking = false;
        if (round !== this.watchRound) return;
        if (alive) {
          this.seen = true;
          if (this.phase === "waiting") this.enterRunning();
          return;
        }
        // Without the proxy the game is only known to run once it was seen.
        if (this.phase !== "running" || (this.disableProxy && !this.seen)) return;
        this.stopWatch();
        this.phase = "gone";
        this.goneAt = Date.now();
        cleanMods(this.folder).catch(() => {});
        useAppStore.getState().setGameStatus("idle");
      },
      () => {
        this.checking = false;
      },
    );
  }

  private onCrash() {
    if (this.crashed) return;
    this.crashed = true;
    this.stopWatch();
    this.addPlaytime(Date.now());
    showMessage(TEXTS.crashed);
    setTimeout(() => {
      useAppStore.getState().setGameStatus("idle");
      setTimeout(() => useAppStore.getState().logout(), CRASH_SIGN_OUT_MS);
    }, CRASH_IDLE_MS);
  }

  // Synchronous up to the sign-out: the play time is in the store (and its
  // local storage) before the hub acknowledges the exit to the native side.
  private onExit() {
    this.addPlaytime(Date.now());
    this.end();
    if (!this.crashed) {
      useAppStore.getState().setGameStatus("idle");
      useAppStore.getState().logout();
    }
  }

  private addPlaytime(until: number) {
    if (this.startedAt === null) return;
    const seconds = Math.floor((until - this.startedAt) / 1000);
    this.startedAt = null;
    if (seconds > 0) usePlaytimeStore.getState().addSeconds(this.server.id, seconds);
  }

  /**
   * A new run begins while this one still waits for its game's end events
   * (the watch saw the game go): its time counts up to then, and its late
   * events no longer touch the page.
   */
  supersede() {
    if (this.phase !== "gone") return;
    this.addPlaytime(this.goneAt ?? Date.now());
    this.end();
  }

  private fail(text: string) {
    console.error("Failed to launch game:", text);
    this.end();
    usePlayStore.setState({ preparing: false });
    showMessage(text);
    useAppStore.getState().setGameStatus("idle");
  }

  private stopWaiting() {
    if (this.waitTimer !== null) clearTimeout(this.waitTimer);
    if (this.startPoll !== null) clearInterval(this.startPoll);
    this.waitTimer = null;
    this.startPoll = null;
    this.watchRound++;
  }

  private stopWatch() {
    if (this.watch !== null) clearInterval(this.watch);
    this.watch = null;
    this.watchRound++;
  }

  private end() {
    this.phase = "ended";
    this.held = [];
    this.stopWaiting();
    this.stopWatch();
    this.unlisten();
    if (current === this) current = null;
  }
}

let current: PlayRun | null = null;

/**
 * The PLAY button's action. Does nothing without a selected server and a
 * game folder, and refuses while a run is being prepared or a game is
 * launching or running. Resolves when the run has started the game and waits
 * for it, or has failed.
 */
export async function startPlay(): Promise<void> {
  if (current?.isPreparing || usePlayStore.getState().preparing) return;
  if (useAppStore.getState().gameStatus !== "idle") return;
  const server = useServerStore.getState().selectedServer;
  const settings = useSettingsStore.getState().settings;
  const folder = settings.installationDirectory;
  if (server === null || typeof folder !== "string" || folder === "") return;
  current?.supersede();
  const run = new PlayRun(server, folder, settings.closeOnGameExit === true, settings.disableProxy === true);
  current = run;
  await run.run();
}

/**
 * After every "game-exited" (once the run has stored its play time) the page
 * tells the native side it has taken the exit in, so a close-on-exit ends the
 * launcher without waiting out its grace.
 */
export function installGameExitAcknowledgement(): void {
  setGameExitAcknowledger(() => callCommand("game_exit_handled").then(() => {}, () => {}));
}

/** Whether PLAY may start a run now (besides the sign-in card's own conditions). */
export function canStartPlay(): boolean {
  return !usePlayStore.getState().preparing && useAppStore.getState().gameStatus === "idle";
}

/** For tests: forget the current run (its timers are the test's fake timers). */
export function resetPlayFlow(): void {
  current = null;
  messageSeq = 0;
  usePlayStore.setState({ preparing: false, message: null }, true);
}
