// The title bar's launcher-update button: checks for a newer launcher when it
// appears and every five minutes, and downloads and installs an offered one
// from its popover card. The native side restarts the launcher afterwards.
import clsx from "clsx";
import { Download, RefreshCw, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Tooltip } from "../../components/widgets";
import { errorText } from "../../lib/bridge";
import { callCommand } from "../../lib/commands";
import { useUpdateStore } from "../../stores/updateStore";
import { createSpin, type Spin } from "./spin";
import "./UpdateButton.css";

export const CHECK_INTERVAL_MS = 300000;
export const POPOVER_DELAY_MS = 4000;
export const MANUAL_CHECK_DELAY_MS = 2000;
export const INSTALL_PAUSE_MS = 500;
export const POPOVER_FADE_MS = 300;

export function UpdateButton() {
  const updateAvailable = useUpdateStore((s) => s.updateAvailable);
  const updateInfo = useUpdateStore((s) => s.updateInfo);
  const checking = useUpdateStore((s) => s.checking);
  const downloading = useUpdateStore((s) => s.downloading);
  const progress = useUpdateStore((s) => s.downloadProgress);
  const [error, setError] = useState<string | null>(null);
  const [mounted, setMounted] = useState(false);
  const [shown, setShown] = useState(false);
  const [spinning, setSpinning] = useState(false);
  const icon = useRef<HTMLSpanElement>(null);
  const spin = useRef<Spin | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const frames = useRef(new Set<number>());
  const alive = useRef(true);

  const later = useCallback((fn: () => void, ms: number) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      fn();
    }, ms);
    timers.current.add(t);
    return t;
  }, []);

  const popoverOpen = useRef(false);
  const removal = useRef<ReturnType<typeof setTimeout> | null>(null);

  const openPopover = useCallback(() => {
    popoverOpen.current = true;
    if (removal.current !== null) {
      clearTimeout(removal.current);
      timers.current.delete(removal.current);
      removal.current = null;
    }
    setMounted(true);
    // Placed first, shown two frames later, so the card moves in.
    const nextFrame = (fn: () => void) => {
      const id = requestAnimationFrame(() => {
        frames.current.delete(id);
        fn();
      });
      frames.current.add(id);
    };
    nextFrame(() => nextFrame(() => alive.current && popoverOpen.current && setShown(true)));
  }, []);

  const closePopover = useCallback(() => {
    popoverOpen.current = false;
    setShown(false);
    if (removal.current !== null) return;
    removal.current = later(() => {
      removal.current = null;
      setMounted(false);
    }, POPOVER_FADE_MS);
  }, [later]);

  /** One check; false when it was skipped because a check or a download runs. */
  const runCheck = useCallback(async (): Promise<boolean> => {
    const store = useUpdateStore.getState();
    if (store.checking || store.downloading) return false;
    store.setChecking(true);
    setError(null);
    try {
      const info = await callCommand("check_for_updates");
      if (!alive.current) return true;
      if (info) {
        useUpdateStore.getState().setUpdateAvailable(true, info);
        later(openPopover, POPOVER_DELAY_MS);
      } else {
        useUpdateStore.getState().setUpdateAvailable(false, null);
      }
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      useUpdateStore.getState().setChecking(false);
    }
    return true;
  }, [later, openPopover]);

  useEffect(() => {
    alive.current = true;
    spin.current = createSpin({
      draw: (angle) => {
        if (icon.current) {
          icon.current.style.transform = `rotate(${angle}deg)`;
          icon.current.dataset.angle = String(angle);
        }
      },
      onRest: () => alive.current && setSpinning(false),
    });
    void runCheck();
    const interval = setInterval(() => void runCheck(), CHECK_INTERVAL_MS);
    const pendingTimers = timers.current;
    const pendingFrames = frames.current;
    return () => {
      alive.current = false;
      clearInterval(interval);
      for (const t of pendingTimers) clearTimeout(t);
      pendingTimers.clear();
      for (const f of pendingFrames) cancelAnimationFrame(f);
      pendingFrames.clear();
      spin.current?.cancel();
    };
  }, [runCheck]);

  // A check that finds nothing takes the card away with the offer.
  useEffect(() => {
    if (updateInfo) return;
    popoverOpen.current = false;
    setShown(false);
    setMounted(false);
  }, [updateInfo]);

  // The icon spins while a check runs and comes to rest at a full turn after it.
  const wasChecking = useRef(false);
  useEffect(() => {
    if (checking && spin.current?.start()) setSpinning(true);
    if (!checking && wasChecking.current) spin.current?.requestStop();
    wasChecking.current = checking;
  }, [checking]);

  const onClick = () => {
    if (useUpdateStore.getState().updateAvailable) {
      if (popoverOpen.current) closePopover();
      else openPopover();
      return;
    }
    if (useUpdateStore.getState().checking) return;
    if (spin.current?.start()) setSpinning(true);
    later(() => {
      void runCheck().then((ran) => {
        // Nothing to wait for: let the spin come to rest.
        if (!ran && !useUpdateStore.getState().checking) spin.current?.requestStop();
      });
    }, MANUAL_CHECK_DELAY_MS);
  };

  const install = async () => {
    const store = useUpdateStore.getState();
    const info = store.updateInfo;
    if (!info || store.downloading) return;
    store.setDownloading(true);
    setError(null);
    store.setDownloadProgress(0);
    try {
      const installer = await callCommand("download_update", { exeName: info.exe });
      useUpdateStore.getState().setDownloadProgress(100);
      await new Promise<void>((resolve) => later(resolve, INSTALL_PAUSE_MS));
      await callCommand("install_update", { installerPath: installer });
      // The launcher restarts now; the card stays at 100% until it does.
    } catch (e) {
      if (alive.current) setError(errorText(e));
      useUpdateStore.getState().setDownloading(false);
    }
  };

  const offered = updateAvailable && !spinning;
  const tooltip = checking ? "Checking for updates..." : updateAvailable && updateInfo ? `Update available: ${updateInfo.version}` : "Check for updates";

  return (
    <>
      <Tooltip label={tooltip} placement="bottom">
        <button
          type="button"
          aria-label={tooltip}
          data-testid="update-button"
          disabled={spinning}
          className={clsx("update-button", offered && "update-offered", spinning && "update-spinning")}
          onClick={onClick}
        >
          <span ref={icon} className="update-icon update-refresh" data-angle="0" style={{ opacity: offered ? 0 : 1 }}>
            <RefreshCw size={16} />
          </span>
          <span className="update-icon update-download" style={{ opacity: offered ? 1 : 0, transform: `scale(${offered ? 1 : 0.5})` }}>
            <Download size={16} />
          </span>
        </button>
      </Tooltip>
      {mounted &&
        updateInfo &&
        createPortal(
          <div className={clsx("update-card", shown && "update-card-shown")} role="dialog" aria-label="Update Available" data-testid="update-card">
            <div className="update-card-head">
              <span className="update-badge">
                <Download size={16} />
              </span>
              <div className="update-card-titles">
                <p className="update-card-title">Update Available</p>
                <p className="update-card-subtitle">{`Version ${updateInfo.version}`}</p>
              </div>
              <button type="button" className="update-card-close" aria-label="Close" onClick={closePopover}>
                <X size={14} />
              </button>
            </div>
            {error !== null && (
              <p className="update-card-error" role="alert">
                {error}
              </p>
            )}
            {downloading ? (
              <div className="update-progress">
                <div className="update-progress-line">
                  <span>Downloading...</span>
                  <span className="update-progress-value">{`${progress}%`}</span>
                </div>
                <div className="update-progress-track">
                  <div className="update-progress-fill" data-testid="update-progress" style={{ width: `${progress}%` }} />
                </div>
              </div>
            ) : (
              <div className="update-card-buttons">
                <button type="button" className="update-install" onClick={() => void install()}>
                  <Download size={12} />
                  Install
                </button>
                <button type="button" className="update-later" onClick={closePopover}>
                  Later
                </button>
              </div>
            )}
            <p className="update-card-note">Launcher will restart after installation</p>
          </div>,
          document.body,
        )}
    </>
  );
}
