import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ServerEntry, ServerInformation } from "../../lib/types";
import { useAppStore } from "../../stores/appStore";
import { usePlaytimeStore } from "../../stores/playtimeStore";
import { useServerStore } from "../../stores/serverStore";
import { installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { resetAllStores } from "../../test/stores";
import { DETAILS_REFRESH_MS, ServerPanel } from "./ServerPanel";
import { FIGURE_FADE_MS, SWITCH_FALLBACK_MS, SWITCH_SETTLE_MS } from "./usePanelDisplay";

const files = vi.hoisted(() => ({ needsGameFiles: false }));
vi.mock("./gameSide", () => ({
  useGameFiles: () => ({ needsGameFiles: files.needsGameFiles, isDownloading: false, onDownloadGame: () => {}, cards: <div data-testid="game-cards" />, banner: <div data-testid="game-banner" /> }),
  startPlay: () => {},
  usePlayPreparing: () => false,
}));

const A: ServerEntry = { id: "a", name: "Alpha Raceway", ip: "http://a.test/Engine.svc", category: "Race", ping: 1 };
const B: ServerEntry = { id: "b", name: "Bravo Nights", ip: "http://b.test", category: "Race", ping: 1 };
const DETAILS: ServerInformation = {
  onlineNumber: 12,
  maxUsersAllowed: 100,
  numberOfRegistered: 340,
  serverVersion: "1.2",
  homePageUrl: "https://alpha.test",
  discordUrl: "https://discord.test/alpha",
  cashRewardMultiplier: 2,
  repRewardMultiplier: 1,
};

let bridge: FakeBridge;
/** Details each server answers with, by base address; null means "no answer" (HTTP 500). */
let answers: Map<string, ServerInformation | null>;
/** Held details requests, when holding. */
let held: { url: string; answer(details: ServerInformation | null): void }[] | null;

const settle = async () => {
  for (let i = 0; i < 4; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
};
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const frames = () => advance(40);
const panel = () => screen.getByTestId("page-main");
const detailCalls = () => bridge.callsOf("fetch_url").map((c) => c.url);
/** The end of the panel's opacity transition (jsdom runs no transitions). */
function fadeOutEnds() {
  const ev = new Event("transitionend", { bubbles: true });
  Object.defineProperty(ev, "propertyName", { value: "opacity" });
  act(() => void panel().dispatchEvent(ev));
}
const reply = (d: ServerInformation | null) => (d === null ? { status: 500, body: "" } : { status: 200, body: JSON.stringify(d) });

beforeEach(() => {
  vi.useFakeTimers();
  resetAllStores();
  files.needsGameFiles = false;
  bridge = installFakeBridge();
  answers = new Map([
    [A.ip, DETAILS],
    [B.ip, { ...DETAILS, onlineNumber: 3, serverVersion: "2.0", homePageUrl: undefined, discordUrl: undefined }],
  ]);
  held = null;
  bridge.script("fetch_url", ({ url }) => {
    const base = url.replace(/\/GetServerInformation$/, "");
    if (held) return new Promise((resolve) => held!.push({ url, answer: (d) => resolve(reply(d)) }));
    return reply(answers.get(base) ?? null);
  });
});

async function shown(server: ServerEntry | null = A) {
  act(() => useServerStore.getState().selectServer(server));
  const view = render(<ServerPanel />);
  await settle();
  await frames();
  return view;
}

describe("ServerPanel", () => {
  it("asks for a server when none is selected", async () => {
    await shown(null);
    expect(panel().textContent).toBe("Select a ServerChoose a server from the list on the left to get started.");
  });

  it("appears when the first details arrive and shows the figures, links and statistics", async () => {
    usePlaytimeStore.getState().addSeconds("a", 3600);
    act(() => useServerStore.getState().selectServer(A));
    render(<ServerPanel />);
    expect(panel().dataset.visible).toBe("false");
    await settle();
    expect(panel().dataset.visible).toBe("false");
    await frames();
    expect(panel().dataset.visible).toBe("true");
    expect(detailCalls()).toEqual(["http://a.test/Engine.svc/GetServerInformation"]);
    expect(screen.getByTestId("panel-server-name").textContent).toBe("Alpha Raceway");
    expect(screen.getByTestId("panel-players").textContent).toBe("12 / 100");
    expect(screen.getByTestId("panel-version").textContent).toBe("v1.2");
    expect(screen.getByText("Website").closest("a")!.getAttribute("href")).toBe("https://alpha.test");
    expect(screen.getByText("Website").closest("a")!.getAttribute("target")).toBe("_blank");
    expect(screen.getByTestId("stat-players").textContent).toBe("12 / 340");
    expect(screen.getByTestId("stat-cash").textContent).toBe("Cash MultiplierX2");
    expect(screen.getByTestId("stat-cash").querySelector(".text-accent")).not.toBeNull();
    expect(screen.getByTestId("stat-rep").textContent).toBe("Rep MultiplierInactive");
    expect(screen.getByTestId("stat-playtime").textContent).toBe("1.0 hrs");
    expect(screen.getByTestId("game-cards")).toBeTruthy();
    expect(screen.getByTestId("game-banner")).toBeTruthy();
    bridge.answer("plugin:shell|open", null);
    fireEvent.click(screen.getByText("Join"));
    expect(bridge.callsOf("plugin:shell|open")).toEqual([{ path: "https://discord.test/alpha" }]);
  });

  it.each([
    [{ maxUsersAllowed: 0, serverVersion: "unspecified", cashRewardMultiplier: 1.5, repRewardMultiplier: 3, discordUrl: undefined }, "12", null, "X1.5", "X3", "N/A"],
    [{ maxUsersAllowed: undefined, serverVersion: "", cashRewardMultiplier: 1, repRewardMultiplier: undefined }, "12", null, "Inactive", "Inactive", "Join"],
  ])("figures for %j", async (patch, players, version, cash, rep, discord) => {
    answers.set(A.ip, { ...DETAILS, ...patch });
    await shown();
    expect(screen.getByTestId("panel-players").textContent).toBe(players);
    expect(screen.queryByTestId("panel-version")?.textContent ?? null).toBe(version);
    expect(screen.getByTestId("stat-cash").textContent).toBe(`Cash Multiplier${cash}`);
    expect(screen.getByTestId("stat-rep").textContent).toBe(`Rep Multiplier${rep}`);
    expect(screen.getByText("Discord", { selector: ".stat-label" }).nextSibling!.textContent).toBe(discord);
  });

  it("titles the sign-in card by the state", async () => {
    const view = await shown();
    expect(screen.getByTestId("signin-title").textContent).toBe("SIGN IN");
    files.needsGameFiles = true;
    view.rerender(<ServerPanel />);
    expect(screen.getByTestId("signin-title").textContent).toBe("Download");
    act(() => useAppStore.getState().setAuth("e@x.io", "t", "1"));
    expect(screen.getByTestId("signin-title").textContent).toBe("Launch");
  });

  it("refreshes every 60 s; a failed refresh keeps the figures", async () => {
    await shown();
    answers.set(A.ip, { ...DETAILS, numberOfRegistered: 341 });
    await advance(DETAILS_REFRESH_MS);
    expect(detailCalls()).toHaveLength(2);
    expect(screen.getByTestId("stat-players").textContent).toBe("12 / 341");
    answers.set(A.ip, null);
    await advance(DETAILS_REFRESH_MS);
    expect(detailCalls()).toHaveLength(3);
    expect(useServerStore.getState().selectedServerDetails).toMatchObject({ numberOfRegistered: 341 });
  });

  it("a failed first fetch leaves the panel hidden until a later fetch succeeds", async () => {
    answers.set(A.ip, null);
    await shown();
    expect(panel().dataset.visible).toBe("false");
    answers.set(A.ip, DETAILS);
    await advance(DETAILS_REFRESH_MS);
    await frames();
    expect(panel().dataset.visible).toBe("true");
  });

  it("fades only the players figure when only the online count changes", async () => {
    await shown();
    answers.set(A.ip, { ...DETAILS, onlineNumber: 13 });
    await advance(DETAILS_REFRESH_MS);
    const players = screen.getByTestId("panel-players");
    expect(players.classList.contains("is-fading")).toBe(true);
    expect(screen.getByTestId("panel-version").classList.contains("is-fading")).toBe(false);
    expect(players.textContent).toBe("12 / 100");
    await advance(FIGURE_FADE_MS);
    expect(players.textContent).toBe("13 / 100");
    expect(players.classList.contains("is-fading")).toBe(true);
    await advance(FIGURE_FADE_MS);
    expect(players.classList.contains("is-fading")).toBe(false);
  });

  it("switching fades the old server out and the new one in when its details arrive", async () => {
    await shown();
    held = [];
    act(() => useServerStore.getState().selectServer(B));
    await settle();
    expect(panel().dataset.visible).toBe("false");
    expect(screen.getByTestId("panel-server-name").textContent).toBe("Alpha Raceway");
    fadeOutEnds();
    held.splice(0).forEach((h) => h.answer(answers.get(B.ip)!));
    await settle();
    expect(screen.getByTestId("panel-server-name").textContent).toBe("Bravo Nights");
    expect(panel().dataset.visible).toBe("false");
    await frames();
    expect(panel().dataset.visible).toBe("true");
    expect(screen.getByTestId("panel-players").textContent).toBe("3 / 100");
    expect(screen.queryByText("Website")).toBeNull();
    await advance(SWITCH_SETTLE_MS);
    expect(screen.getByTestId("panel-server-name").textContent).toBe("Bravo Nights");
  });

  it("details that arrive during the fade-out are shown when it ends", async () => {
    await shown();
    act(() => useServerStore.getState().selectServer(B));
    await settle();
    expect(screen.getByTestId("panel-server-name").textContent).toBe("Alpha Raceway");
    fadeOutEnds();
    expect(screen.getByTestId("panel-server-name").textContent).toBe("Bravo Nights");
    await frames();
    expect(panel().dataset.visible).toBe("true");
  });

  it("a server whose details never come is shown bare 8 s after the fade-out, also without a transitionend", async () => {
    answers.set(B.ip, null);
    await shown();
    act(() => useServerStore.getState().selectServer(B));
    await settle();
    await advance(500); // the fade-out ends by its guard
    await advance(SWITCH_FALLBACK_MS - 1);
    expect(screen.getByTestId("panel-server-name").textContent).toBe("Alpha Raceway");
    await advance(1);
    await frames();
    expect(screen.getByTestId("panel-server-name").textContent).toBe("Bravo Nights");
    expect(panel().dataset.visible).toBe("true");
    expect(screen.queryByTestId("panel-stats")).toBeNull();
    expect(screen.queryByTestId("panel-players")).toBeNull();
  });

  it("switching while hidden shows the new server as soon as its details arrive", async () => {
    answers.set(A.ip, null);
    await shown();
    act(() => useServerStore.getState().selectServer(B));
    await settle();
    await frames();
    expect(screen.getByTestId("panel-server-name").textContent).toBe("Bravo Nights");
    expect(panel().dataset.visible).toBe("true");
  });

  it("going back to the first server before the fade ends shows it again", async () => {
    await shown();
    act(() => useServerStore.getState().selectServer(B));
    await settle();
    act(() => useServerStore.getState().selectServer(A));
    await settle();
    await advance(500);
    await frames();
    expect(screen.getByTestId("panel-server-name").textContent).toBe("Alpha Raceway");
    expect(panel().dataset.visible).toBe("true");
  });

  it("an answer for the server that was selected before is dropped", async () => {
    held = [];
    act(() => useServerStore.getState().selectServer(A));
    render(<ServerPanel />);
    await settle();
    act(() => useServerStore.getState().selectServer(B));
    await settle();
    const [forA, forB] = held.splice(0);
    forA.answer(DETAILS);
    await settle();
    expect(useServerStore.getState().selectedServerDetails).toBeNull();
    forB.answer({ onlineNumber: 1 });
    await settle();
    expect(useServerStore.getState().selectedServerDetails).toEqual({ onlineNumber: 1 });
  });

  it("fetches the details again each time the main page is shown", async () => {
    const view = await shown();
    view.unmount();
    render(<ServerPanel />);
    await settle();
    expect(detailCalls()).toHaveLength(2);
    // The stored details were kept: the panel is visible at once.
    expect(panel().dataset.visible).toBe("true");
  });
});
