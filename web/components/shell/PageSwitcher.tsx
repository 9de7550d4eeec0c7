import { useEffect, useRef, useState } from "react";
import { loadSystemInfo } from "../../state/systemInfo";
import { useAppStore } from "../../stores/appStore";
import { pageComponent } from "./slots";

export const PAGE_FADE_OUT_MS = 200;

/** Shows the current page; a change fades the old one out for 200 ms, then the new one in. */
export function PageSwitcher() {
  const currentPage = useAppStore((s) => s.currentPage);
  const [ready, setReady] = useState(false);
  const [displayed, setDisplayed] = useState(currentPage);
  const [leaving, setLeaving] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let alive = true;
    loadSystemInfo()
      .catch(() => null)
      .then(() => alive && setReady(true));
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    if (currentPage === displayed) {
      // Back to the shown page before the timer fired: nothing to change.
      if (timer.current !== null) {
        clearTimeout(timer.current);
        timer.current = null;
        setLeaving(false);
      }
      return;
    }
    setLeaving(true);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setDisplayed(currentPage);
      setLeaving(false);
    }, PAGE_FADE_OUT_MS);
  }, [currentPage, displayed]);

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  if (!ready) return <div className="page-column" data-testid="page-column" />;
  const Page = pageComponent(displayed);
  return (
    <div
      key={displayed}
      className={`page-column ${leaving ? "animate-fade-out" : "animate-fade-in"}`}
      data-testid="page-column"
      data-page={displayed}
    >
      <Page />
    </div>
  );
}
