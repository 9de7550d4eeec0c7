import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { resetPlayFlow, usePlayStore } from "../../state/playFlow";
import { useAppStore, type GameStatus } from "../../stores/appStore";
import { useServerStore } from "../../stores/serverStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { flushPromises, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { resetAllStores } from "../../test/stores";
import { PlayButton } from "./PlayButton";
import { MESSAGE_EXIT_MS, MESSAGE_SHOWN_MS, PlayMessageFloat, usePlayMessages } from "./PlayMessage";

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  resetAllStores();
  resetPlayFlow();
  bridge = installFakeBridge();
  useServerStore.setState({ selectedServer: { id: "s", name: "S", ip: "http://127.0.0.1:9", category: "C" } });
  useSettingsStore.getState().setSettings({ installationDirectory: "/games/world" });
  useAppStore.getState().setAuth("a@b.cd", "tok", "1");
});

const button = () => screen.getByTestId("play-button") as HTMLButtonElement;

describe("PlayButton", () => {
  it.each<[GameStatus, string]>([
    ["idle", "PLAY"],
    ["launching", "LAUNCHING..."],
    ["running", "GAME RUNNING"],
  ])("reads %s as %s, enabled only when idle", (status, label) => {
    useAppStore.getState().setGameStatus(status);
    render(<PlayButton needsGameFiles={false} />);
    expect(button().textContent).toBe(label);
    expect(button().disabled).toBe(status !== "idle");
  });

  it.each<[string, () => void, boolean]>([
    ["an automatic check runs", () => useAppStore.getState().setAutoVerifying(true), false],
    ["no game folder is set", () => useSettingsStore.getState().setSettings({ installationDirectory: "" }), false],
    ["a run is being prepared", () => usePlayStore.setState({ preparing: true }), false],
  ])("is disabled while %s", (_what, arrange, enabled) => {
    arrange();
    render(<PlayButton needsGameFiles={false} />);
    expect(button().disabled).toBe(!enabled);
  });

  it("is disabled while the game files are missing", () => {
    render(<PlayButton needsGameFiles />);
    expect(button().disabled).toBe(true);
  });

  it("starts the run, is disabled at once, and fades its label in anew for each status", async () => {
    bridge.hold("grant_folder_permissions");
    render(<PlayButton needsGameFiles={false} />);
    const label = button().querySelector(".play-label")!;
    expect(label.className).toContain("animate-fade-in");
    fireEvent.click(button());
    await act(() => flushPromises());
    expect(bridge.callsOf("clean_mods")).toEqual([{ gamePath: "/games/world" }]);
    expect(button().disabled).toBe(true);
    fireEvent.click(button());
    expect(bridge.callsOf("clean_mods")).toHaveLength(1);
    act(() => useAppStore.getState().setGameStatus("launching"));
    expect(button().querySelector(".play-label")).not.toBe(label);
  });
});

describe("the run's messages", () => {
  const say = (text: string) => act(() => usePlayStore.setState((s) => ({ message: { text, seq: (s.message?.seq ?? 0) + 1 } })));

  it("float in two frames after they come and go after 15 s", () => {
    render(
      <div style={{ position: "relative" }}>
        <PlayMessageFloat />
      </div>,
    );
    expect(screen.queryByTestId("play-message")).toBeNull();
    say("Game did not connect to server within 3 minutes");
    const float = () => screen.queryByTestId("play-message");
    expect(float()!.textContent).toBe("Game did not connect to server within 3 minutes");
    expect(float()!.className).not.toContain("play-message-shown");
    act(() => vi.advanceTimersByTime(40));
    expect(float()!.className).toContain("play-message-shown");

    act(() => vi.advanceTimersByTime(MESSAGE_SHOWN_MS - 100));
    say("Game did not connect to server within 3 minutes");
    act(() => vi.advanceTimersByTime(MESSAGE_SHOWN_MS - 100));
    expect(float()).not.toBeNull();
    act(() => vi.advanceTimersByTime(200));
    expect(float()!.className).not.toContain("play-message-shown");
    act(() => vi.advanceTimersByTime(MESSAGE_EXIT_MS));
    expect(float()).toBeNull();
  });

  it("reach a card's own error message, without the ones from before it was shown", () => {
    say("old");
    const seen: string[] = [];
    function Card() {
      usePlayMessages((t) => seen.push(t));
      return null;
    }
    render(<Card />);
    say("The game crashed. You have been signed out — mod files have been cleaned.");
    say("The game crashed. You have been signed out — mod files have been cleaned.");
    expect(seen).toEqual([
      "The game crashed. You have been signed out — mod files have been cleaned.",
      "The game crashed. You have been signed out — mod files have been cleaned.",
    ]);
  });
});
