import { useEffect, useState } from "react";
import { showWindow } from "../../lib/bridge";
import { useAppStore } from "../../stores/appStore";
import { Logo } from "./Logo";

/** The start-up steps: text, bar percent and how long it stays (ms). They only mark time. */
export const SPLASH_FIRST_DELAY = 500;
export const SPLASH_STEPS: readonly { text: string; percent: number; wait: number }[] = [
  { text: "Loading configuration...", percent: 20, wait: 400 },
  { text: "Checking for updates...", percent: 40, wait: 600 },
  { text: "Fetching server list...", percent: 60, wait: 500 },
  { text: "Loading CDN list...", percent: 80, wait: 300 },
  { text: "Preparing launcher...", percent: 100, wait: 400 },
];

export function SplashScreen() {
  const [status, setStatus] = useState({ text: "Initializing...", percent: 0 });

  useEffect(() => {
    // The window starts hidden and a hidden window paints nothing: ask for it first.
    void showWindow();
    let timer: ReturnType<typeof setTimeout>;
    const step = (i: number) => {
      if (i === SPLASH_STEPS.length) {
        useAppStore.getState().setPage("main");
        return;
      }
      const { text, percent, wait } = SPLASH_STEPS[i];
      setStatus({ text, percent });
      timer = setTimeout(() => step(i + 1), wait);
    };
    timer = setTimeout(() => step(0), SPLASH_FIRST_DELAY);
    return () => clearTimeout(timer);
  }, []);

  // Same markup as the served document's, so the first paint and React agree.
  return (
    <div className="splash" data-testid="splash">
      <div className="splash-column">
        <div className="splash-logo">
          <Logo size={32} className="animate-pulse" />
        </div>
        <div className="splash-title text-gradient">Sorvel Launcher</div>
        <div className="splash-status" data-testid="splash-status">
          {status.text}
        </div>
        <div className="splash-bar">
          <div className="splash-bar-fill" style={{ width: `${status.percent}%` }} />
        </div>
      </div>
    </div>
  );
}
