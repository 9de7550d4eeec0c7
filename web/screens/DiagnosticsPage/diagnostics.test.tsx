import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetCachedAppVersion } from "../../lib/appVersion";
import type { SystemInfo } from "../../lib/types";
import { useAppStore } from "../../stores/appStore";
import { useServerStore } from "../../stores/serverStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { flushPromises, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { resetAllStores } from "../../test/stores";
import { DiagnosticsPage } from "./DiagnosticsPage";
import { buildDiagnosticsText, formatCpuBrand, formatGigabytes, type DiagnosticsFacts } from "./diagnostics";

const SYSTEM: SystemInfo = {
  os_name: "Debian GNU/Linux",
  os_version: "12",
  kernel_version: "6.1.0-18-amd64",
  hostname: "garage",
  cpu_brand: "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz",
  cpu_cores: 12,
  total_memory: 8589934592,
  used_memory: 4294967296,
  total_swap: 0,
  used_swap: 0,
  gpu_name: "N/A",
  gpu_driver: "N/A",
  disk_free: 107374182400,
  disk_total: 536870912000,
  disk_kind: "SSD",
};
const HWID = "0123456789ABCDEF0123456789ABCDEF01234567";
const HIDDEN = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";
const SERVER = { id: "s1", name: "Night Riders", ip: "http://night.example:8680", category: "Race" };

describe("formatters", () => {
  it.each([
    ["Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz", "Intel\u00ae Core\u2122 i7-8700K"],
    ["Intel(R) Core(TM)i5-4590 CPU @ 3.30GHz", "Intel\u00ae Core\u2122 i5-4590"],
    ["AMD    Ryzen 5 3600 6-Core Processor", "AMD Ryzen 5 3600 6-Core Processor"],
    ["AMD Ryzen 7 5800X 8-Core Processor", "AMD Ryzen 7 5800X 8-Core Processor"],
    ["Some cpu @ 2.4ghz", "Some"],
    ["Old CPU @ 800MHz", "Old"],
    ["  Plain  ", "Plain"],
    ["CPU @ 3GHz", "Unknown"],
    ["", "Unknown"],
  ])("formatCpuBrand(%j) is %j", (brand, shown) => {
    expect(formatCpuBrand(brand)).toBe(shown);
  });

  it.each([
    [17179869184, "16.0 GB"],
    [0, "0.0 GB"],
    [8589934592, "8.0 GB"],
    [1288490188, "1.2 GB"],
  ])("formatGigabytes(%d) is %j", (bytes, shown) => {
    expect(formatGigabytes(bytes)).toBe(shown);
  });
});

describe("the copy text", () => {
  const facts: DiagnosticsFacts = {
    systemInfo: SYSTEM,
    hwid: HWID,
    hiddenHwid: HIDDEN,
    version: "1.4.0",
    language: "de-DE",
    screenWidth: 1920,
    screenHeight: 1080,
    installationDirectory: "/games/world",
    selectedCDN: "https://cdn.example/world",
    disableProxy: true,
    disableRPC: false,
    insider: true,
    server: SERVER,
    userEmail: "erin@example.test",
  };

  it("holds every fact in five groups, byte for byte", () => {
    expect(buildDiagnosticsText(facts)).toBe(
      "Operating System: Debian GNU/Linux 12\n" +
        "Kernel Version: 6.1.0-18-amd64\n" +
        "Hostname: garage\n" +
        "Screen Resolution: 1920x1080\n" +
        "\n" +
        "Launcher Version: 1.4.0\n" +
        "Language: de-DE\n" +
        "Install Directory: /games/world\n" +
        "Credentials Saved: Yes\n" +
        "Proxy: Disabled\n" +
        "Discord RPC: Enabled\n" +
        "Insider: Insider Opt-In\n" +
        "\n" +
        "Server Name: Night Riders\n" +
        "Server Address: http://night.example:8680\n" +
        "CDN Address: https://cdn.example/world\n" +
        "Client Method: HTTP\n" +
        "\n" +
        "CPU: Intel\u00ae Core\u2122 i7-8700K\n" +
        "CPU Cores: 12\n" +
        "RAM: 8.0 GB (4.0 GB used)\n" +
        "GPU: N/A\n" +
        "GPU Driver: N/A\n" +
        "Disk Free: 100.0 GB\n" +
        "Disk Total: 500.0 GB\n" +
        "Disk Type: SSD\n" +
        "\n" +
        "X-HWID: " + HWID + "\n" +
        "X-HiddenHWID: " + HIDDEN,
    );
  });

  it("before any answer: the placeholders, Unknown for the system, the fallbacks for empty settings", () => {
    const text = buildDiagnosticsText({
      ...facts,
      systemInfo: null,
      hwid: "Loading...",
      hiddenHwid: "Loading...",
      version: "APP_VERSION",
      language: "",
      installationDirectory: "",
      selectedCDN: "",
      disableProxy: false,
      insider: false,
      server: null,
      userEmail: "",
    });
    expect(text).toBe(
      "Operating System: Unknown\nKernel Version: Unknown\nHostname: Unknown\nScreen Resolution: 1920x1080\n\n" +
        "Launcher Version: APP_VERSION\nLanguage: en-US\nInstall Directory: Not Set\nCredentials Saved: No\n" +
        "Proxy: Enabled\nDiscord RPC: Enabled\nInsider: Release Only\n\n" +
        "Server Name: None\nServer Address: N/A\nCDN Address: \nClient Method: HTTP\n\n" +
        "CPU: Unknown\nCPU Cores: Unknown\nRAM: Unknown\nGPU: Unknown\nGPU Driver: Unknown\n" +
        "Disk Free: Unknown\nDisk Total: Unknown\nDisk Type: Unknown\n\n" +
        "X-HWID: Loading...\nX-HiddenHWID: Loading...",
    );
    const lines = text.split("\n");
    expect(lines).toHaveLength(29);
    expect([5, 13, 18, 27].map((n) => lines[n - 1])).toEqual(["", "", "", ""]);
  });

  it("present but empty texts stay empty; an absent CDN reads N/A; 0 cores read 0", () => {
    const lines = buildDiagnosticsText({
      ...facts,
      systemInfo: { ...SYSTEM, kernel_version: "", cpu_brand: "", cpu_cores: 0 },
      selectedCDN: undefined,
    }).split("\n");
    expect([lines[1], lines[15], lines[18], lines[19]]).toEqual(["Kernel Version: ", "CDN Address: N/A", "CPU: Unknown", "CPU Cores: 0"]);
  });
});

describe("DiagnosticsPage", () => {
  let bridge: FakeBridge;
  let writeText: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    resetAllStores();
    resetCachedAppVersion();
    bridge = installFakeBridge();
    bridge.answer("get_system_info", SYSTEM);
    bridge.answer("get_hwid_info", [HWID, HIDDEN]);
    writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    Object.defineProperty(window.screen, "width", { value: 1920, configurable: true });
    Object.defineProperty(window.screen, "height", { value: 1080, configurable: true });
  });

  afterEach(() => {
    delete (navigator as { clipboard?: unknown }).clipboard;
  });

  const settle = () => act(() => flushPromises(10));
  const value = (card: string, label: string) => {
    const row = within(screen.getByRole("region", { name: card })).getByText(label).parentElement as HTMLElement;
    return row.querySelector(".diag-row-value")?.textContent;
  };
  const copyButton = () => screen.getByTestId("copy-all");

  it("shows the answers and the stores' values, which follow the stores live", async () => {
    useServerStore.getState().selectServer(SERVER);
    useSettingsStore.getState().setSettings({ installationDirectory: "/games/world", disableRPC: true });
    render(<DiagnosticsPage />);
    await settle();
    expect(value("System", "Operating System")).toBe("Debian GNU/Linux 12");
    expect(value("System", "Screen Resolution")).toBe("1920x1080");
    expect(value("Identification", "X-HWID")).toBe(HWID);
    expect(value("Launcher", "Version")).toBe("1.4.0");
    expect(value("Launcher", "Install Directory")).toBe("/games/world");
    expect(value("Launcher", "Discord RPC")).toBe("Disabled");
    expect(value("Server", "Name")).toBe("Night Riders");
    expect(value("Hardware", "CPU")).toBe("Intel\u00ae Core\u2122 i7-8700K");
    expect(value("Hardware", "RAM")).toBe("8.0 GB (4.0 GB used)");
    expect(value("Launcher", "Credentials Saved")).toBe("No");
    act(() => {
      // (Selecting another server signs out, so the sign-in comes after.)
      useServerStore.getState().selectServer(null);
      useAppStore.getState().setAuth("erin@example.test", "token", "7");
    });
    expect(value("Launcher", "Credentials Saved")).toBe("Yes");
    expect([value("Server", "Name"), value("Server", "Address")]).toEqual(["None", "N/A"]);
    expect(screen.queryByText("erin@example.test")).toBeNull();
  });

  it("failed requests leave the placeholders; every visit asks again", async () => {
    bridge.refuse("get_system_info", "no facts");
    bridge.refuse("get_hwid_info", "no ids");
    bridge.refuse("plugin:app|version", "no version");
    vi.spyOn(console, "error").mockImplementation(() => {});
    const first = render(<DiagnosticsPage />);
    await settle();
    expect(value("System", "Kernel Version")).toBe("...");
    expect(value("System", "Screen Resolution")).toBe("1920x1080");
    expect(value("Hardware", "CPU Cores")).toBe("...");
    expect(value("Identification", "X-HiddenHWID")).toBe("N/A");
    expect(value("Launcher", "Version")).toBe("Unknown");
    first.unmount();
    render(<DiagnosticsPage />);
    await settle();
    expect(bridge.callsOf("get_system_info")).toHaveLength(2);
    expect(bridge.callsOf("get_hwid_info")).toHaveLength(2);
  });

  it("Copy All before any answer copies the placeholders", async () => {
    bridge.hold("get_system_info");
    bridge.hold("get_hwid_info");
    bridge.hold("plugin:app|version");
    render(<DiagnosticsPage />);
    fireEvent.click(copyButton());
    await settle();
    const text = writeText.mock.calls[0][0] as string;
    expect(text.split("\n").filter((l) => /Loading\.\.\.|APP_VERSION|Unknown/.test(l))).toHaveLength(14);
    expect(text).toContain("X-HWID: Loading...\nX-HiddenHWID: Loading...");
    expect(text).toContain("Launcher Version: APP_VERSION");
  });

  it("copies the text shown, says Copied! for 2 s; the first click's timer turns the label back", async () => {
    vi.useFakeTimers();
    render(<DiagnosticsPage />);
    await settle();
    fireEvent.click(copyButton());
    await settle();
    expect(writeText).toHaveBeenCalledTimes(1);
    expect(writeText.mock.calls[0][0]).toBe(
      buildDiagnosticsText({
        ...useSettingsStore.getState().settings,
        systemInfo: SYSTEM,
        hwid: HWID,
        hiddenHwid: HIDDEN,
        version: "1.4.0",
        language: navigator.language,
        screenWidth: 1920,
        screenHeight: 1080,
        server: null,
        userEmail: "",
      }),
    );
    expect(copyButton().textContent).toBe("Copied!");
    act(() => vi.advanceTimersByTime(1000));
    fireEvent.click(copyButton());
    await settle();
    act(() => vi.advanceTimersByTime(999));
    expect(copyButton().textContent).toBe("Copied!");
    act(() => vi.advanceTimersByTime(1));
    expect(copyButton().textContent).toBe("Copy All");
  });

  it.each([
    ["the clipboard refuses", () => writeText.mockRejectedValue(new DOMException("Write permission denied.", "NotAllowedError")), "Write permission denied."],
    ["there is no clipboard", () => delete (navigator as { clipboard?: unknown }).clipboard, "the clipboard is not available"],
  ])("says so when %s", async (_what, arrange, reason) => {
    vi.useFakeTimers();
    arrange();
    render(<DiagnosticsPage />);
    await settle();
    fireEvent.click(copyButton());
    await settle();
    expect(copyButton().textContent).toBe("Copy failed");
    expect(screen.getByRole("alert").textContent).toBe(`Could not copy to the clipboard: ${reason}`);
    act(() => vi.advanceTimersByTime(2000));
    expect(copyButton().textContent).toBe("Copy All");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("fades the top edge only while scrolled down", async () => {
    render(<DiagnosticsPage />);
    await settle();
    const area = screen.getByTestId("diag-scroll");
    expect(area.style.maskImage).toBe("");
    area.scrollTop = 40;
    fireEvent.scroll(area);
    expect(area.style.maskImage).toBe("linear-gradient(to bottom, transparent 0px, black 24px)");
    area.scrollTop = 0;
    fireEvent.scroll(area);
    expect(area.style.maskImage).toBe("");
  });
});
