// What the server panel draws, which lags behind the store while it
// cross-fades from one server to the next: the fade-out of the old server,
// the new one as soon as its details arrive (or after 8 s without them), and
// short fades of the figures that change on a refresh.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ServerEntry, ServerInformation } from "../../lib/types";
import { useServerStore } from "../../stores/serverStore";

export const PANEL_FADE_MS = 400;
export const SWITCH_FALLBACK_MS = 8_000;
export const FIGURE_FADE_MS = 150;
export const SWITCH_SETTLE_MS = 420;

type Details = ServerInformation | null;

interface Shown {
  server: ServerEntry | null;
  details: Details;
}

export interface PanelDisplay extends Shown {
  visible: boolean;
  playersFading: boolean;
  versionFading: boolean;
  /** Hand the panel's transitionend here (its own opacity only). */
  onPanelTransitionEnd(): void;
}

type Timer = ReturnType<typeof setTimeout>;

export function usePanelDisplay(selected: ServerEntry | null, details: Details): PanelDisplay {
  const [shown, setShown] = useState<Shown>({ server: selected, details });
  const [visible, setVisibleState] = useState(details !== null);
  const [fading, setFading] = useState({ players: false, version: false });

  const c = useRef({
    displayedId: selected ? selected.id : null,
    visible: details !== null,
    last: details,
    switching: false,
    switchTarget: null as string | null,
    fadedOut: false,
    awaitingFadeOut: false,
    pending: null as Shown | null,
    /** The new server has been put on screen during this switch. */
    shownForSwitch: false,
    fading: { players: false, version: false },
  }).current;
  const timers = useRef({
    fallback: null as Timer | null,
    fadeOutGuard: null as Timer | null,
    settle: null as Timer | null,
    figureShow: null as Timer | null,
    figureBack: null as Timer | null,
    frames: [] as number[],
  }).current;

  const stop = (name: "fallback" | "fadeOutGuard" | "settle" | "figureShow" | "figureBack") => {
    const t = timers[name];
    if (t !== null) clearTimeout(t);
    timers[name] = null;
  };
  const stopFrames = () => {
    timers.frames.forEach(cancelAnimationFrame);
    timers.frames = [];
  };

  const display = (server: ServerEntry | null, d: Details) => {
    c.displayedId = server ? server.id : null;
    setShown({ server, details: d });
  };
  const setVisible = (v: boolean) => {
    c.visible = v;
    setVisibleState(v);
  };
  const setFigureFades = (f: { players: boolean; version: boolean }) => {
    c.fading = f;
    setFading(f);
  };
  const current = (): Shown => {
    const s = useServerStore.getState();
    return { server: s.selectedServer, details: s.selectedServerDetails };
  };
  /** Visible two frames from now (so the fade-in has a start), then `after`. */
  const appearSoon = (after?: () => void) => {
    stopFrames();
    timers.frames.push(
      requestAnimationFrame(() => {
        timers.frames.push(
          requestAnimationFrame(() => {
            timers.frames = [];
            setVisible(true);
            after?.();
          }),
        );
      }),
    );
  };

  const showSwitched = (p: Shown) => {
    stop("fallback");
    c.pending = null;
    c.shownForSwitch = true;
    c.last = p.details;
    display(p.server, p.details);
    appearSoon(() => {
      stop("settle");
      timers.settle = setTimeout(() => {
        timers.settle = null;
        c.switching = false;
        c.switchTarget = null;
        const now = current();
        c.last = now.details;
        display(now.server, now.details);
      }, SWITCH_SETTLE_MS);
    });
  };

  const fadedOut = () => {
    if (!c.awaitingFadeOut) return;
    c.awaitingFadeOut = false;
    stop("fadeOutGuard");
    if (!c.switching) return;
    c.fadedOut = true;
    if (c.pending) {
      showSwitched(c.pending);
      return;
    }
    stop("fallback");
    timers.fallback = setTimeout(() => {
      timers.fallback = null;
      if (c.switching) showSwitched(current());
    }, SWITCH_FALLBACK_MS);
  };

  const startSwitch = (target: ServerEntry) => {
    stop("fallback");
    stop("settle");
    stop("fadeOutGuard");
    stop("figureShow");
    stop("figureBack");
    stopFrames();
    c.awaitingFadeOut = false;
    c.switching = true;
    c.switchTarget = target.id;
    c.fadedOut = false;
    c.pending = null;
    c.shownForSwitch = false;
    if (c.fading.players || c.fading.version) setFigureFades({ players: false, version: false });
    useServerStore.getState().setServerDetails(null);
    if (!c.visible) {
      c.fadedOut = true;
      return;
    }
    setVisible(false);
    c.awaitingFadeOut = true;
    // The end of the fade is normally its transitionend; this covers a fade that never runs.
    timers.fadeOutGuard = setTimeout(fadedOut, PANEL_FADE_MS + 100);
  };

  const sameServerChange = (server: ServerEntry, next: Details) => {
    const old = c.last;
    c.last = next;
    if (old === null && next !== null && !c.visible) {
      display(server, next);
      appearSoon();
      return;
    }
    const players = old !== null && next !== null && (old.onlineNumber !== next.onlineNumber || old.maxUsersAllowed !== next.maxUsersAllowed);
    const version = old !== null && next !== null && old.serverVersion !== next.serverVersion;
    if (!players && !version) {
      display(server, next);
      return;
    }
    stop("figureShow");
    stop("figureBack");
    setFigureFades({ players: players || c.fading.players, version: version || c.fading.version });
    timers.figureShow = setTimeout(() => {
      timers.figureShow = null;
      const now = current();
      display(now.server, now.details);
    }, FIGURE_FADE_MS);
    timers.figureBack = setTimeout(() => {
      timers.figureBack = null;
      setFigureFades({ players: false, version: false });
    }, 2 * FIGURE_FADE_MS);
  };

  useEffect(() => {
    if (selected === null) {
      stop("fallback");
      stop("settle");
      stop("fadeOutGuard");
      stopFrames();
      Object.assign(c, { switching: false, switchTarget: null, fadedOut: false, awaitingFadeOut: false, pending: null, last: null });
      display(null, null);
      setVisible(false);
      return;
    }
    if (c.switching) {
      if (selected.id !== c.switchTarget) {
        startSwitch(selected);
        return;
      }
      if (details !== null && !c.shownForSwitch) {
        c.pending = { server: selected, details };
        if (c.fadedOut) showSwitched(c.pending);
      }
      return;
    }
    if (selected.id !== c.displayedId) {
      startSwitch(selected);
      return;
    }
    sameServerChange(selected, details);
    // Only store changes drive this; the helpers read the refs.
  }, [selected, details]);

  useEffect(
    () => () => {
      for (const name of ["fallback", "fadeOutGuard", "settle", "figureShow", "figureBack"] as const) stop(name);
      stopFrames();
    },
    [],
  );

  const onPanelTransitionEnd = useCallback(() => {
    if (!c.visible) fadedOut();
  }, []);

  return { ...shown, visible, playersFading: fading.players, versionFading: fading.version, onPanelTransitionEnd };
}
