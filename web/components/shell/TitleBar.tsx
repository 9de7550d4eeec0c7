import clsx from "clsx";
import { Bug, Minus, Settings, X } from "lucide-react";
import { useEffect, useState, type MouseEvent, type ReactNode } from "react";
import { closeWindow, getVersion, minimizeWindow, startDragging } from "../../lib/bridge";
import { isLauncherBusy, useAppStore, type PageId } from "../../stores/appStore";
import { Tooltip } from "../widgets/Tooltip";
import { Logo } from "./Logo";
import { slots } from "./slots";

function PageButton({
  page,
  label,
  icon,
  current,
  busy,
  onGo,
}: {
  page: PageId;
  label: string;
  icon: ReactNode;
  current: PageId;
  busy: boolean;
  onGo: (page: PageId) => void;
}) {
  const shown = current === page;
  return (
    <Tooltip label={label} placement="bottom">
      <button
        type="button"
        aria-label={label}
        aria-current={shown ? "page" : undefined}
        disabled={busy || shown}
        className={clsx("titlebar-page", shown && "titlebar-page-shown", busy && "titlebar-busy")}
        onClick={() => onGo(page)}
      >
        {icon}
      </button>
    </Tooltip>
  );
}

export function TitleBar() {
  const currentPage = useAppStore((s) => s.currentPage);
  const busy = useAppStore(isLauncherBusy);
  const setPage = useAppStore((s) => s.setPage);
  const [version, setVersion] = useState("...");
  const [diagnosticsShown, setDiagnosticsShown] = useState(false);

  useEffect(() => {
    let alive = true;
    getVersion().then(
      (v) => alive && setVersion(v),
      () => alive && setVersion("Loading..."),
    );
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && (e.key === "d" || e.key === "D")) {
        e.preventDefault();
        setDiagnosticsShown((v) => !v);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const go = (page: PageId) => {
    const s = useAppStore.getState();
    if (isLauncherBusy(s) || s.currentPage === page) return;
    setPage(page);
  };

  const onMouseDown = (e: MouseEvent<HTMLElement>) => {
    if (e.button !== 0) return;
    if ((e.target as HTMLElement).closest("button, a")) return;
    void startDragging();
  };

  const { UpdateButton } = slots;
  const onMain = currentPage === "main";
  return (
    <header className="titlebar" onMouseDown={onMouseDown} data-testid="titlebar">
      <div className="titlebar-brand">
        <button
          type="button"
          aria-label="Home"
          className={clsx("titlebar-logo", busy && "titlebar-busy", onMain && !busy && "titlebar-logo-home")}
          disabled={busy || onMain}
          onClick={() => go("main")}
        >
          <Logo size={14} />
        </button>
        <div className="titlebar-names">
          <span className="titlebar-name text-gradient">SORVEL LAUNCHER</span>
          <span className="titlebar-version mono" data-testid="version">
            {version}
          </span>
        </div>
      </div>
      <div className="titlebar-right">
        {/* Hidden, the button takes neither focus nor a place in what is read out. */}
        <div
          className={clsx("titlebar-diagnostics", diagnosticsShown ? "is-shown" : "is-hidden")}
          data-testid="diagnostics-holder"
          inert={!diagnosticsShown}
          aria-hidden={!diagnosticsShown}
        >
          <PageButton page="debug" label="Diagnostics" icon={<Bug size={16} />} current={currentPage} busy={busy} onGo={go} />
        </div>
        <PageButton page="settings" label="Settings" icon={<Settings size={16} />} current={currentPage} busy={busy} onGo={go} />
        <UpdateButton />
        <div className="titlebar-divider" />
        <Tooltip label="Minimize" placement="bottom">
          <button type="button" aria-label="Minimize" className="titlebar-window" onClick={() => void minimizeWindow()}>
            <Minus size={14} />
          </button>
        </Tooltip>
        <Tooltip label="Close" placement="bottom">
          <button type="button" aria-label="Close" className="titlebar-window titlebar-close" onClick={() => void closeWindow()}>
            <X size={14} />
          </button>
        </Tooltip>
      </div>
    </header>
  );
}
