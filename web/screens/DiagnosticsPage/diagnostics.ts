// The facts the diagnostics page shows, and the plain text "Copy All" puts on
// the clipboard.
import type { SystemInfo } from "../../lib/types";

const GIB = 1073741824;

/** Bytes in gigabytes with one decimal: 17179869184 -> "16.0 GB". */
export function formatGigabytes(bytes: number): string {
  return `${(bytes / GIB).toFixed(1)} GB`;
}

/** A processor's brand made readable: trade-mark signs, no clock speed. */
export function formatCpuBrand(brand: string | null | undefined): string {
  if (!brand) return "Unknown";
  const text = brand
    .replace(/AMD\s+/, "AMD ")
    .replace(/Intel\(R\) Core\(TM\)\s*/, "Intel\u00ae Core\u2122 ")
    .replace(/CPU\s+@\s+\d+(?:\.\d+)?(?:GHz|MHz)/i, "")
    .trim();
  return text === "" ? "Unknown" : text;
}

export interface DiagnosticsFacts {
  systemInfo: SystemInfo | null;
  hwid: string;
  hiddenHwid: string;
  version: string;
  /** The webview's language tag. */
  language: string;
  screenWidth: number;
  screenHeight: number;
  installationDirectory?: string;
  selectedCDN?: string | null;
  disableProxy?: boolean;
  disableRPC?: boolean;
  insider?: boolean;
  server: { name?: string; ip?: string } | null;
  userEmail: string;
}

/** The values shared by the cards and the copy; `missing` stands for what the system did not tell. */
export function diagnosticsValues(f: DiagnosticsFacts, missing: string) {
  const si = f.systemInfo;
  const of = <T>(pick: (s: SystemInfo) => T, show: (v: T) => string = String): string => {
    if (!si) return missing;
    const v = pick(si);
    return v === undefined || v === null ? missing : show(v);
  };
  return {
    os: si ? `${si.os_name} ${si.os_version}` : missing,
    kernel: of((s) => s.kernel_version),
    hostname: of((s) => s.hostname),
    screen: `${f.screenWidth}x${f.screenHeight}`,
    version: f.version,
    language: f.language || "en-US",
    installDirectory: f.installationDirectory ? f.installationDirectory : "Not Set",
    credentials: f.userEmail ? "Yes" : "No",
    proxy: f.disableProxy ? "Disabled" : "Enabled",
    rpc: f.disableRPC ? "Disabled" : "Enabled",
    insider: f.insider ? "Insider Opt-In" : "Release Only",
    serverName: f.server ? (f.server.name ?? "None") : "None",
    serverAddress: f.server ? (f.server.ip ?? "N/A") : "N/A",
    cdn: f.selectedCDN === undefined || f.selectedCDN === null ? "N/A" : f.selectedCDN,
    cpu: si && si.cpu_brand ? formatCpuBrand(si.cpu_brand) : missing,
    cpuCores: of((s) => s.cpu_cores),
    ram: of((s) => s, (s) => `${formatGigabytes(s.total_memory)} (${formatGigabytes(s.used_memory)} used)`),
    gpu: of((s) => s.gpu_name),
    gpuDriver: of((s) => s.gpu_driver),
    diskFree: of((s) => s.disk_free, formatGigabytes),
    diskTotal: of((s) => s.disk_total, formatGigabytes),
    diskKind: of((s) => s.disk_kind),
    hwid: f.hwid,
    hiddenHwid: f.hiddenHwid,
  };
}

/** The copy text: 29 lines in five groups, no line feed after the last. */
export function buildDiagnosticsText(f: DiagnosticsFacts): string {
  const v = diagnosticsValues(f, "Unknown");
  return [
    `Operating System: ${v.os}`,
    `Kernel Version: ${v.kernel}`,
    `Hostname: ${v.hostname}`,
    `Screen Resolution: ${v.screen}`,
    "",
    `Launcher Version: ${v.version}`,
    `Language: ${v.language}`,
    `Install Directory: ${v.installDirectory}`,
    `Credentials Saved: ${v.credentials}`,
    `Proxy: ${v.proxy}`,
    `Discord RPC: ${v.rpc}`,
    `Insider: ${v.insider}`,
    "",
    `Server Name: ${v.serverName}`,
    `Server Address: ${v.serverAddress}`,
    `CDN Address: ${v.cdn}`,
    "Client Method: HTTP",
    "",
    `CPU: ${v.cpu}`,
    `CPU Cores: ${v.cpuCores}`,
    `RAM: ${v.ram}`,
    `GPU: ${v.gpu}`,
    `GPU Driver: ${v.gpuDriver}`,
    `Disk Free: ${v.diskFree}`,
    `Disk Total: ${v.diskTotal}`,
    `Disk Type: ${v.diskKind}`,
    "",
    `X-HWID: ${v.hwid}`,
    `X-HiddenHWID: ${v.hiddenHwid}`,
  ].join("\n");
}
