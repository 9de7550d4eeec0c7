import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ServerEntry } from "../../lib/types";
import { useAppStore } from "../../stores/appStore";
import { useServerStore } from "../../stores/serverStore";
import { installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { resetAllStores } from "../../test/stores";
import { PROBE_INTERVAL_MS, ROW_HEIGHT, ServerSidebar, UNREACHABLE_SELECTION_MS } from "./ServerSidebar";
import { serverIconUrl } from "./serverIcons";

const LIST = [
  { id: "pruv", name: "Pruv Racing", ip_address: "http://p.test/Engine.svc", category: "Race", is_special: true, icon_url: "" },
  { id: "quorvane_dev", name: "Quorvane Dev", ip_address: "http://10.0.4.2/Engine.svc", category: "" },
  { id: "Calvenry", name: "Mixed Case", ip_address: "http://c.test", icon_url: "http://img.test/c.png" },
  { id: "blank", name: "No Address", ip_address: "" },
  { id: "pruv", name: "Pruv Mirror", ip_address: "http://mirror.test", category: "Race" },
];

let bridge: FakeBridge;
/** Probes waiting for an answer, in the order they were sent. */
let pings: { ip: string; answer(v: number): void; fail(e: unknown): void }[];

const settle = async () => {
  for (let i = 0; i < 4; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
};
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const rows = () => screen.queryAllByTestId("server-row") as HTMLButtonElement[];
const row = (name: string) => rows().find((r) => r.textContent!.includes(name))!;
const dot = (name: string) => within(row(name)).queryByTestId("server-dot")?.dataset.ping;
const state = () => useServerStore.getState();

/** Answers every waiting probe from `fn` (by address). */
async function answerPings(fn: (ip: string) => number) {
  while (pings.length > 0) {
    for (const p of pings.splice(0)) p.answer(fn(p.ip));
    await settle();
  }
}

function serveList(list: unknown) {
  bridge.answer("fetch_server_list", JSON.stringify(list));
}

beforeEach(() => {
  vi.useFakeTimers();
  resetAllStores();
  bridge = installFakeBridge();
  pings = [];
  bridge.script("ping_server", ({ serverIp }) => new Promise((answer, fail) => pings.push({ ip: serverIp, answer, fail })));
  serveList(LIST);
});

describe("loading the list", () => {
  it("maps the list, shows every server unreachable until its probe answers, and selects the first", async () => {
    render(<ServerSidebar />);
    await settle();
    expect(bridge.callsOf("fetch_server_list")).toHaveLength(1);
    expect(rows().map((r) => r.textContent)).toEqual(["Pruv RacingRace", "Quorvane DevUncategorized", "Mixed CaseUncategorized", "No AddressUncategorized", "Pruv MirrorRace"]);
    expect(screen.getByTestId("server-count").textContent).toBe("5");
    expect(state().selectedServer).toMatchObject({ id: "pruv", name: "Pruv Racing", ping: -1 });
    // Right after the load: danger dots and disabled rows, except the server without an address.
    expect(rows().map((r) => [r.disabled, within(r).queryByTestId("server-dot")?.dataset.ping])).toEqual([
      [true, "-1"], [true, "-1"], [true, "-1"], [false, undefined], [true, "-1"],
    ]);
    await answerPings((ip) => (ip.includes("c.test") ? -1 : 1));
    expect(["Pruv Racing", "Quorvane Dev", "Mixed Case", "Pruv Mirror"].map(dot)).toEqual(["1", "1", "-1", "1"]);
    expect(row("Mixed Case").disabled).toBe(true);
    expect(row("Pruv Racing").querySelector(".server-row-official")).not.toBeNull();
  });

  it("never probes a server without an address: it shows no dot and stays enabled", async () => {
    serveList([{ id: "blank", name: "No Address", ip_address: "" }]);
    render(<ServerSidebar />);
    await settle();
    await advance(PROBE_INTERVAL_MS);
    expect(pings).toHaveLength(0);
    expect(state().servers[0].ping).toBeUndefined();
    expect(dot("No Address")).toBeUndefined();
    expect(row("No Address").disabled).toBe(false);
  });

  it("probes five at a time, the next batch only when all five answered, and again every 60 s", async () => {
    serveList(Array.from({ length: 12 }, (_, i) => ({ id: `s${i}`, name: `S${i}`, ip_address: `http://s${i}.test` })));
    render(<ServerSidebar />);
    await settle();
    expect(pings.map((p) => p.ip)).toEqual(["http://s0.test", "http://s1.test", "http://s2.test", "http://s3.test", "http://s4.test"]);
    pings.slice(0, 4).forEach((p) => p.answer(1));
    pings[4].fail("refused"); // a rejected probe is ignored
    pings.splice(0);
    await settle();
    expect(pings).toHaveLength(5);
    await answerPings(() => 1);
    expect(bridge.callsOf("ping_server")).toHaveLength(12);
    expect(state().servers.map((s) => s.ping)).toEqual([1, 1, 1, 1, -1, 1, 1, 1, 1, 1, 1, 1]);
    await advance(PROBE_INTERVAL_MS - 1);
    expect(pings).toHaveLength(0);
    await advance(1);
    expect(pings).toHaveLength(5);
    await answerPings(() => -1);
    expect(bridge.callsOf("ping_server")).toHaveLength(24);
  });

  it("drops the answers of a pass over a list that was replaced, and of every pass once the sidebar goes", async () => {
    const view = render(<ServerSidebar />);
    await settle();
    const firstPass = pings.splice(0);
    fireEvent.click(screen.getByLabelText("Refresh"));
    await settle();
    const secondPass = pings.splice(0);
    expect(secondPass).toHaveLength(4);
    firstPass.forEach((p) => p.answer(1));
    await settle();
    expect(state().servers.map((s) => s.ping)).toEqual([-1, -1, -1, undefined, -1]);
    secondPass.forEach((p) => p.answer(1));
    await settle();
    expect(state().servers.map((s) => s.ping)).toEqual([1, 1, 1, undefined, 1]);

    await advance(PROBE_INTERVAL_MS);
    const late = pings.splice(0);
    view.unmount();
    late.forEach((p) => p.answer(-1));
    await settle();
    expect(state().servers.map((s) => s.ping)).toEqual([1, 1, 1, undefined, 1]);
  });

  it.each([
    ["a command error", () => bridge.refuse("fetch_server_list", "Failed to connect to api")],
    ["a body that is not JSON", () => bridge.answer("fetch_server_list", "<html>502</html>")],
    ["a JSON object", () => serveList({ servers: [] })],
    ["a list with a non-object", () => serveList([LIST[0], 5])],
  ])("after %s the previous list and selection stay, silently", async (_name, breakIt) => {
    render(<ServerSidebar />);
    await settle();
    await answerPings(() => 1);
    const before = state().servers;
    breakIt();
    fireEvent.click(screen.getByLabelText("Refresh"));
    await settle();
    expect(state().servers).toBe(before);
    expect(state().selectedServer?.id).toBe("pruv");
    expect(state().isLoading).toBe(false);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("an empty or failed first load shows No servers found., with the spinner only while loading", async () => {
    const gate = bridge.hold("fetch_server_list");
    render(<ServerSidebar />);
    await settle();
    expect(screen.getByText("Loading servers...")).toBeTruthy();
    expect((screen.getByLabelText("Refresh") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByLabelText("Refresh").querySelector("svg")!.classList.contains("animate-spin")).toBe(true);
    gate.reject("Timeout was reached");
    await settle();
    expect(screen.getByText("No servers found.")).toBeTruthy();
    expect((screen.getByLabelText("Refresh") as HTMLButtonElement).disabled).toBe(false);
    // No automatic retry after a failed load.
    await advance(PROBE_INTERVAL_MS * 2);
    expect(bridge.callsOf("fetch_server_list")).toHaveLength(1);
  });
});

describe("the selection across loads", () => {
  const custom: ServerEntry = { id: "custom-1", name: "Mine", ip: "http://mine.test", category: "Custom" };

  it("selects the restored server again by id, as the list's entry", async () => {
    useServerStore.getState().selectServer({ id: "Calvenry", name: "Old name", ip: "http://old", category: "Race" });
    render(<ServerSidebar />);
    await settle();
    expect(state().selectedServer).toEqual({ id: "Calvenry", name: "Mixed Case", ip: "http://c.test", category: "Uncategorized", iconUrl: "http://img.test/c.png", ping: -1, bannerUrl: undefined, registeredCount: undefined, isOfficial: undefined, discordAppId: undefined, country: undefined });
  });

  it("replaces a selected custom server with the first list server", async () => {
    useServerStore.getState().addCustomServer(custom);
    useServerStore.getState().selectServer(custom);
    render(<ServerSidebar />);
    await settle();
    expect(state().selectedServer?.id).toBe("pruv");
  });

  it("moves an unreachable selection to the first reachable server, at its probe and 5 s after a load", async () => {
    useServerStore.getState().selectServer({ id: "quorvane_dev", name: "Q", ip: "http://10.0.4.2/Engine.svc", category: "" });
    render(<ServerSidebar />);
    await settle();
    // Only the mixed-case server answers; the selection's own probe has not answered yet.
    for (const p of pings.splice(0)) if (p.ip === "http://c.test") p.answer(1);
    await settle();
    expect(state().selectedServer?.id).toBe("quorvane_dev");
    await advance(UNREACHABLE_SELECTION_MS);
    expect(state().selectedServer?.id).toBe("Calvenry");

    fireEvent.click(screen.getByLabelText("Refresh"));
    await settle();
    expect(state().selectedServer?.id).toBe("Calvenry");
    // The mirror answers first; then the selection's own probe fails and it moves at once.
    const byIp = new Map(pings.splice(0).map((p) => [p.ip, p]));
    byIp.get("http://mirror.test")!.answer(1);
    await settle();
    byIp.get("http://c.test")!.answer(-1);
    await settle();
    expect(state().selectedServer?.id).toBe("pruv");
  });

  it("keeps the selection where it is while signed in, also when the list no longer holds it", async () => {
    useServerStore.getState().addCustomServer(custom);
    useServerStore.getState().selectServer(custom);
    useAppStore.getState().setAuth("e@x.io", "token", "7");
    render(<ServerSidebar />);
    await settle();
    await answerPings(() => 1);
    await advance(UNREACHABLE_SELECTION_MS);
    expect(state().selectedServer?.id).toBe("custom-1");
    expect(useAppStore.getState().isLoggedIn).toBe(true);
  });
});

describe("rows", () => {
  async function loaded() {
    render(<ServerSidebar />);
    await settle();
    await answerPings(() => 1);
  }

  it("a click selects, shows the main page and probes the server once more", async () => {
    await loaded();
    useAppStore.getState().setPage("settings");
    fireEvent.click(row("Quorvane Dev"));
    expect(state().selectedServer?.id).toBe("quorvane_dev");
    expect(useAppStore.getState().currentPage).toBe("main");
    expect(pings.map((p) => p.ip)).toEqual(["http://10.0.4.2/Engine.svc"]);
    await answerPings(() => -1);
    expect(dot("Quorvane Dev")).toBe("-1");
  });

  it("a list with one id twice shows both, and each can be selected", async () => {
    await loaded();
    fireEvent.click(row("Pruv Mirror"));
    expect(state().selectedServer).toMatchObject({ id: "pruv", ip: "http://mirror.test" });
    expect(row("Pruv Mirror").getAttribute("aria-pressed")).toBe("true");
    expect(row("Pruv Racing").getAttribute("aria-pressed")).toBe("false");
  });

  it("while signed in only the selected row is enabled, and clicking it still shows the main page", async () => {
    await loaded();
    act(() => useAppStore.getState().setAuth("e@x.io", "token", "7"));
    expect(rows().filter((r) => !r.disabled).map((r) => r.textContent)).toEqual(["Pruv RacingRace"]);
    act(() => useAppStore.getState().setPage("settings"));
    fireEvent.click(row("Pruv Racing"));
    expect(useAppStore.getState().currentPage).toBe("main");
  });

  it.each([
    ["an automatic check", { isAutoVerifying: true }, true],
    ["a download", { downloadProgress: { ...useAppStore.getState().downloadProgress, status: "downloading" as const } }, true],
    ["an extraction", { downloadProgress: { ...useAppStore.getState().downloadProgress, status: "extracting" as const } }, true],
    ["a package check", { downloadProgress: { ...useAppStore.getState().downloadProgress, status: "verifying" as const } }, false],
  ])("%s locks the rows: %s", async (_name, patch, locked) => {
    await loaded();
    act(() => useAppStore.setState(patch));
    expect(row("Quorvane Dev").disabled).toBe(locked);
  });

  it("icons: the shipped table by exact id, else the server's own image, else a globe", () => {
    expect(serverIconUrl({ id: "quorvane_dev" })).toBe(serverIconUrl({ id: "quorvane" }));
    expect(serverIconUrl({ id: "quorvane" })).toMatch(/quorvane.*\.webp$/);
    expect(serverIconUrl({ id: "Pruv", iconUrl: "http://img.test/p.png" })).toBe("http://img.test/p.png");
    expect(serverIconUrl({ id: "Pruv", iconUrl: "" })).toBeNull();
    expect(serverIconUrl({ id: "__proto__" })).toBeNull();
  });

  it("a server image that fails to load gives way to the globe", async () => {
    await loaded();
    const img = row("Mixed Case").querySelector("img")!;
    expect(img.getAttribute("src")).toBe("http://img.test/c.png");
    fireEvent.error(img);
    expect(within(row("Mixed Case")).getByTestId("server-icon-globe")).toBeTruthy();
  });
});

describe("search and custom servers", () => {
  it("matches name or address in any case; custom servers follow the list", async () => {
    useServerStore.getState().addCustomServer({ id: "custom-1", name: "Home Box", ip: "http://10.0.0.9", category: "Custom" });
    render(<ServerSidebar />);
    await settle();
    const search = screen.getByPlaceholderText("Search servers...");
    fireEvent.change(search, { target: { value: "10.0" } });
    expect(rows().map((r) => r.textContent)).toEqual(["Quorvane DevUncategorized", "Home BoxCustom"]);
    expect(screen.getByTestId("server-count").textContent).toBe("2");
    fireEvent.change(search, { target: { value: "PRUV" } });
    expect(rows()).toHaveLength(2);
    fireEvent.change(search, { target: { value: "nothing like it" } });
    expect(screen.getByText("No servers found.")).toBeTruthy();
    expect(screen.getByTestId("server-count").textContent).toBe("0");
  });

  it("adds a server only with both texts; Cancel keeps what was typed", async () => {
    vi.setSystemTime(new Date(1_700_000_000_123));
    render(<ServerSidebar />);
    await settle();
    fireEvent.click(screen.getByLabelText("Add server"));
    fireEvent.change(screen.getByPlaceholderText("Server name"), { target: { value: "Garage" } });
    fireEvent.click(screen.getByText("Add"));
    expect(state().customServers).toEqual([]);
    fireEvent.click(screen.getByText("Cancel"));
    expect(screen.queryByTestId("add-server-form")).toBeNull();
    fireEvent.click(screen.getByLabelText("Add server"));
    expect((screen.getByPlaceholderText("Server name") as HTMLInputElement).value).toBe("Garage");
    fireEvent.change(screen.getByPlaceholderText(/^http:\/\//), { target: { value: "http://192.168.1.5:8680" } });
    fireEvent.click(screen.getByText("Add"));
    expect(state().customServers).toEqual([{ id: "custom-1700000000123", name: "Garage", ip: "http://192.168.1.5:8680", category: "Custom" }]);
    expect(screen.queryByTestId("add-server-form")).toBeNull();
  });

  it("a custom server is probed only when clicked, and only its selected copy gets the answer", async () => {
    useServerStore.getState().addCustomServer({ id: "custom-1", name: "Garage", ip: "http://garage.test", category: "Custom" });
    render(<ServerSidebar />);
    await settle();
    await answerPings(() => 1);
    await advance(PROBE_INTERVAL_MS);
    expect(pings.map((p) => p.ip)).not.toContain("http://garage.test");
    await answerPings(() => 1);
    fireEvent.click(row("Garage"));
    expect(pings.map((p) => p.ip)).toEqual(["http://garage.test"]);
    await answerPings(() => 1);
    expect(state().selectedServer).toMatchObject({ id: "custom-1", ping: 1 });
    expect(state().customServers[0].ping).toBeUndefined();
    expect(dot("Garage")).toBeUndefined();
  });
});

describe("a long list", () => {
  it("draws only the rows in view, and the others as the list scrolls", async () => {
    serveList(Array.from({ length: 500 }, (_, i) => ({ id: `s${i}`, name: `Server ${i}`, ip_address: `http://s${i}.test` })));
    render(<ServerSidebar />);
    await settle();
    expect(screen.getByTestId("server-count").textContent).toBe("500");
    const drawn = rows().length;
    expect(drawn).toBeGreaterThan(5);
    expect(drawn).toBeLessThan(40);
    const list = screen.getByTestId("server-list");
    Object.defineProperty(list, "scrollTop", { value: 300 * ROW_HEIGHT, configurable: true });
    fireEvent.scroll(list);
    const ids = () => rows().map((r) => r.dataset.id);
    expect(ids()).toContain("s300");
    expect(ids()).not.toContain("s0");
    expect(rows().find((r) => r.dataset.id === "s300")!.style.top).toBe(`${300 * ROW_HEIGHT}px`);
  });
});
