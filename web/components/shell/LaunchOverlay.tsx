import { useEffect, useRef, useState } from "react";
import { useAppStore } from "../../stores/appStore";
import { useServerStore } from "../../stores/serverStore";

/** How long the overlay stays after the launch ends, fading out (ms). */
export const OVERLAY_REMOVE_MS = 700;

type Phase = "absent" | "shown-invisible" | "visible" | "leaving";

/** The looping launch animation; the player and its data load only when first needed. */
function LaunchAnimation() {
  const holder = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let alive = true;
    let destroy = () => {};
    Promise.all([import("lottie-web/build/player/lottie_light"), import("../../app/media/launch-animation.json")])
      .then(([player, data]) => {
        if (!alive || !holder.current) return;
        const animation = player.default.loadAnimation({
          container: holder.current,
          renderer: "svg",
          loop: true,
          autoplay: true,
          animationData: data.default,
        });
        destroy = () => animation.destroy();
      })
      .catch((e) => console.error("The launch animation could not start:", e));
    return () => {
      alive = false;
      destroy();
    };
  }, []);
  return <div ref={holder} className="launch-animation" data-testid="launch-animation" />;
}

export function LaunchOverlay() {
  const launching = useAppStore((s) => s.gameStatus === "launching");
  const serverName = useServerStore((s) => s.selectedServer?.name);
  const [phase, setPhase] = useState<Phase>("absent");

  useEffect(() => {
    if (launching) {
      setPhase((p) => (p === "absent" ? "shown-invisible" : "visible"));
      // Two display frames after creation, so the fade-in has a start.
      let second = 0;
      const first = requestAnimationFrame(() => {
        second = requestAnimationFrame(() => setPhase("visible"));
      });
      return () => {
        cancelAnimationFrame(first);
        cancelAnimationFrame(second);
      };
    }
    setPhase((p) => (p === "absent" ? p : "leaving"));
    const removal = setTimeout(() => setPhase("absent"), OVERLAY_REMOVE_MS);
    return () => clearTimeout(removal);
  }, [launching]);

  if (phase === "absent") return null;
  return (
    <div className="launch-overlay" style={{ opacity: phase === "visible" ? 1 : 0 }} data-testid="launch-overlay" data-phase={phase}>
      <div className="launch-column">
        <LaunchAnimation />
        <div className="launch-title mono animate-soft-pulse">Launching Game</div>
        {serverName !== undefined && (
          <div className="launch-destination mono">
            Destination <span className="launch-server">{serverName}</span>
          </div>
        )}
      </div>
    </div>
  );
}
