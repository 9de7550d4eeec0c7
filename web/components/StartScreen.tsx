import { useEffect, useRef, useState } from "react";
import { getVersion, showWindow } from "../lib/bridge";

export function StartScreen() {
  const shown = useRef(false);
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    // The window starts hidden and a hidden window never paints a frame, so
    // ask for it right away rather than after an animation frame.
    if (!shown.current) {
      shown.current = true;
      void showWindow();
    }
    let alive = true;
    getVersion()
      .then((v) => alive && setVersion(v))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);

  return (
    <section className="start" data-testid="start-screen">
      <h1 className="start-title text-gradient">Sorvel Launcher</h1>
      <p className="start-version" data-testid="version">
        {version ? `Version ${version}` : "\u00a0"}
      </p>
    </section>
  );
}
