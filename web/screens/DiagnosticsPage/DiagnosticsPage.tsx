// The hidden diagnostics page: system, identifiers, launcher state, server and
// hardware, and a button that copies all of it as plain text.
import clsx from "clsx";
import { AlertTriangle, Check, Copy, Cpu, Fingerprint, Monitor, Server, SlidersHorizontal } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Button } from "../../components/widgets";
import { getCachedAppVersion } from "../../lib/appVersion";
import { errorText } from "../../lib/bridge";
import { getHwidInfo, getSystemInfo } from "../../lib/native";
import type { SystemInfo } from "../../lib/types";
import { useAppStore } from "../../stores/appStore";
import { useServerStore } from "../../stores/serverStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { copyText } from "./clipboard";
import { buildDiagnosticsText, diagnosticsValues, type DiagnosticsFacts } from "./diagnostics";
import "./DiagnosticsPage.css";

export const COPIED_MS = 2000;

export function DiagnosticsSection({
  icon,
  title,
  description,
  children,
  className,
}: {
  icon: ReactNode;
  title: string;
  description?: string;
  children: ReactNode;
  className?: string;
}) {
  return (
    <section className={clsx("diag-card", className)} aria-label={title}>
      <header className="diag-card-header">
        <span className="diag-card-icon">{icon}</span>
        <h3 className="diag-card-title">{title}</h3>
        {description && <span className="diag-card-description">{description}</span>}
      </header>
      <div className="diag-card-body">{children}</div>
    </section>
  );
}

export function DiagnosticsRow({ label, value }: { label: string; value: string }) {
  return (
    <div className="diag-row">
      <span className="diag-row-label">{label}</span>
      <span className="diag-row-value mono" title={value}>
        {value}
      </span>
    </div>
  );
}

type CopyState = { kind: "idle" } | { kind: "copied" } | { kind: "failed"; reason: string };

function useDiagnosticsFacts(): DiagnosticsFacts {
  const [systemInfo, setSystemInfo] = useState<SystemInfo | null>(null);
  const [hwid, setHwid] = useState("Loading...");
  const [hiddenHwid, setHiddenHwid] = useState("Loading...");
  const [version, setVersion] = useState("APP_VERSION");
  const settings = useSettingsStore((s) => s.settings);
  const server = useServerStore((s) => s.selectedServer);
  const userEmail = useAppStore((s) => s.userEmail);

  useEffect(() => {
    let alive = true;
    getSystemInfo().then(
      (info) => alive && setSystemInfo(info),
      () => {},
    );
    getHwidInfo().then(
      (ids) => {
        if (!alive) return;
        setHwid(ids[0]);
        setHiddenHwid(ids[1]);
      },
      () => {
        if (!alive) return;
        setHwid("N/A");
        setHiddenHwid("N/A");
      },
    );
    void getCachedAppVersion().then((v) => alive && setVersion(v));
    return () => {
      alive = false;
    };
  }, []);

  return {
    systemInfo,
    hwid,
    hiddenHwid,
    version,
    language: typeof navigator !== "undefined" ? navigator.language : "",
    screenWidth: window.screen.width,
    screenHeight: window.screen.height,
    installationDirectory: settings.installationDirectory,
    selectedCDN: settings.selectedCDN,
    disableProxy: settings.disableProxy,
    disableRPC: settings.disableRPC,
    insider: settings.insider,
    server,
    userEmail,
  };
}

export function DiagnosticsPage() {
  const facts = useDiagnosticsFacts();
  const [copy, setCopy] = useState<CopyState>({ kind: "idle" });
  const [scrolled, setScrolled] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const t of pending) clearTimeout(t);
      pending.clear();
    };
  }, []);

  const show = (state: CopyState) => {
    setCopy(state);
    // Each click has its own timer; the first to run out turns the label back.
    const t = setTimeout(() => {
      timers.current.delete(t);
      setCopy({ kind: "idle" });
    }, COPIED_MS);
    timers.current.add(t);
  };

  const onCopy = () => {
    copyText(buildDiagnosticsText(facts)).then(
      () => show({ kind: "copied" }),
      (e) => show({ kind: "failed", reason: errorText(e) }),
    );
  };

  const v = diagnosticsValues(facts, "...");
  const mask = scrolled ? "linear-gradient(to bottom, transparent 0px, black 24px)" : undefined;
  return (
    <section className="page diag-page" data-testid="page-debug">
      <header className="diag-header">
        <h1 className="diag-title">Diagnostics</h1>
        <div className="diag-actions">
          {copy.kind === "failed" && (
            <span className="diag-copy-error" role="alert">
              {`Could not copy to the clipboard: ${copy.reason}`}
            </span>
          )}
          <Button variant="secondary" size="sm" className="diag-copy" onClick={onCopy} data-testid="copy-all">
            {copy.kind === "copied" ? <Check size={11} /> : copy.kind === "failed" ? <AlertTriangle size={11} /> : <Copy size={11} />}
            {copy.kind === "copied" ? "Copied!" : copy.kind === "failed" ? "Copy failed" : "Copy All"}
          </Button>
        </div>
      </header>
      <div
        className="diag-scroll"
        data-testid="diag-scroll"
        style={{ maskImage: mask, WebkitMaskImage: mask }}
        onScroll={(e) => setScrolled(e.currentTarget.scrollTop > 0)}
      >
        <div className="diag-grid">
          <DiagnosticsSection icon={<Monitor size={15} />} title="System" description="OS and environment" className="diag-span-2">
            <DiagnosticsRow label="Operating System" value={v.os} />
            <DiagnosticsRow label="Kernel Version" value={v.kernel} />
            <DiagnosticsRow label="Hostname" value={v.hostname} />
            <DiagnosticsRow label="Screen Resolution" value={v.screen} />
          </DiagnosticsSection>
          <DiagnosticsSection icon={<Fingerprint size={15} />} title="Identification" description="Hardware identifiers">
            <DiagnosticsRow label="X-HWID" value={v.hwid} />
            <DiagnosticsRow label="X-HiddenHWID" value={v.hiddenHwid} />
          </DiagnosticsSection>
          <DiagnosticsSection icon={<SlidersHorizontal size={15} />} title="Launcher" description="Configuration and state">
            <DiagnosticsRow label="Version" value={v.version} />
            <DiagnosticsRow label="Language" value={v.language} />
            <DiagnosticsRow label="Install Directory" value={v.installDirectory} />
            <DiagnosticsRow label="Credentials Saved" value={v.credentials} />
            <DiagnosticsRow label="Proxy" value={v.proxy} />
            <DiagnosticsRow label="Discord RPC" value={v.rpc} />
            <DiagnosticsRow label="Insider" value={v.insider} />
          </DiagnosticsSection>
          <DiagnosticsSection icon={<Server size={15} />} title="Server" description="Connected server and CDN">
            <DiagnosticsRow label="Name" value={v.serverName} />
            <DiagnosticsRow label="Address" value={v.serverAddress} />
            <DiagnosticsRow label="CDN" value={v.cdn} />
            <DiagnosticsRow label="Client Method" value="HTTP" />
          </DiagnosticsSection>
          <DiagnosticsSection icon={<Cpu size={15} />} title="Hardware" description="CPU, GPU and storage">
            <DiagnosticsRow label="CPU" value={v.cpu} />
            <DiagnosticsRow label="CPU Cores" value={v.cpuCores} />
            <DiagnosticsRow label="RAM" value={v.ram} />
            <DiagnosticsRow label="GPU" value={v.gpu} />
            <DiagnosticsRow label="GPU Driver" value={v.gpuDriver} />
            <DiagnosticsRow label="Disk Free" value={v.diskFree} />
            <DiagnosticsRow label="Disk Total" value={v.diskTotal} />
            <DiagnosticsRow label="Disk Type" value={v.diskKind} />
          </DiagnosticsSection>
        </div>
      </div>
    </section>
  );
}
