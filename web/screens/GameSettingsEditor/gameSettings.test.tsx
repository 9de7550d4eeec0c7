import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { GameSettings } from "../../lib/types";
import { flushPromises, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { AdvancedGameSettingsModal } from "./AdvancedGameSettingsModal";
import { resolutionValue, shortestFloat32, volumePercent } from "./gameSettingsModel";

// A record whose every field differs from every preset value, so a preset's
// reach shows in full.
const LOADED: GameSettings = {
  screen_width: 1920,
  screen_height: 1080,
  screen_windowed: true,
  brightness: 52,
  vsync: true,
  performance_level: 2,
  base_texture_filter: 7,
  base_texture_max_anisotropy: 7,
  road_texture_filter: 7,
  road_texture_max_anisotropy: 7,
  car_environment_map: 7,
  global_detail_level: 7,
  road_reflection: 7,
  shader_detail: 3,
  shadow_detail: 7,
  fsaa_level: 7,
  motion_blur: true,
  particle_system: false,
  post_processing: false,
  rain: false,
  water_sim: true,
  visual_treatment: false,
  max_skid_marks: 7,
  audio_mode: 2,
  audio_quality: 1,
  master_volume: 1,
  sfx_volume: 0.525,
  car_volume: 0.52,
  speech_volume: 0.285,
  music_volume: 0,
  frontend_music_volume: 0.5249999761581421,
  camera: 3,
  transmission: 0,
  damage: false,
  speed_units: 0,
};

let bridge: FakeBridge;
let onClose: ReturnType<typeof vi.fn>;

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.answer("get_game_settings", LOADED);
  bridge.answer("set_game_settings", null);
  onClose = vi.fn();
});

/** The dialog with an owner that opens and closes it like the settings page does. */
function Owner({ initiallyOpen = true }: { initiallyOpen?: boolean }) {
  const [open, setOpen] = useState(initiallyOpen);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open editor
      </button>
      <AdvancedGameSettingsModal
        isOpen={open}
        onClose={() => {
          onClose();
          setOpen(false);
        }}
      />
    </>
  );
}

const settle = () => act(() => flushPromises(10));

async function openEditor() {
  render(<Owner />);
  await settle();
  expect(screen.getByTestId("gse-content")).toBeTruthy();
}

const saved = () => bridge.callsOf("set_game_settings").map((a) => a.settings as GameSettings);
const click = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));
const tab = (name: string) => fireEvent.click(screen.getByRole("tab", { name }));

function choose(field: string, label: string) {
  const control = document.querySelector(`[data-field=${field}]`) as HTMLElement;
  fireEvent.click(within(control).getByRole("button"));
  fireEvent.mouseDown(screen.getByRole("option", { name: label }));
}
const shownChoice = (field: string) => (document.querySelector(`[data-field=${field}] .select-value`) as HTMLElement).textContent;
const labelled = (text: string | RegExp) => screen.getByText(text);

async function save() {
  click(/Save Settings/);
  await settle();
}

describe("graphics presets", () => {
  // Field: values for Min, Low, Med, High, Max.
  const TABLE: Record<string, (number | boolean)[]> = {
    performance_level: [0, 1, 2, 3, 4],
    base_texture_filter: [0, 0, 1, 2, 2],
    base_texture_max_anisotropy: [0, 0, 2, 8, 16],
    road_texture_filter: [0, 0, 1, 2, 2],
    road_texture_max_anisotropy: [0, 0, 2, 8, 16],
    car_environment_map: [0, 1, 2, 3, 4],
    global_detail_level: [0, 1, 2, 3, 4],
    road_reflection: [0, 0, 1, 2, 2],
    shader_detail: [0, 1, 2, 4, 4],
    shadow_detail: [0, 0, 1, 2, 2],
    fsaa_level: [0, 0, 0, 2, 4],
    motion_blur: [false, false, false, true, true],
    particle_system: [false, true, true, true, true],
    post_processing: [false, false, true, true, true],
    rain: [false, true, true, true, true],
    water_sim: [false, false, true, true, true],
    visual_treatment: [false, false, false, true, true],
    max_skid_marks: [0, 0, 1, 2, 2],
  };
  const expected = (i: number) => ({ ...LOADED, ...Object.fromEntries(Object.entries(TABLE).map(([k, v]) => [k, v[i]])) });

  it.each(["Min", "Low", "Med", "High", "Max"].map((label, i) => [label, i] as const))(
    "%s sets its 18 fields and leaves the other 17 as loaded",
    async (label, i) => {
      await openEditor();
      click(label);
      await save();
      expect(saved()).toEqual([expected(i)]);
    },
  );

  it("High then Max gives Max's values; resolution, display, audio and gameplay stay", async () => {
    await openEditor();
    click("High");
    click("Max");
    await save();
    expect(saved()).toEqual([expected(4)]);
  });

  it("the highlight follows performance_level alone", async () => {
    await openEditor();
    const pressed = () => screen.getAllByRole("button", { pressed: true }).map((b) => b.textContent);
    expect(pressed()).toEqual(["Med"]);
    choose("shadow_detail", "High");
    expect(pressed()).toEqual(["Med"]);
    click("Low");
    expect(pressed()).toEqual(["Low"]);
  });

  it("a performance_level outside 0 to 4 highlights no preset", async () => {
    bridge.answer("get_game_settings", { ...LOADED, performance_level: 5 });
    await openEditor();
    expect(screen.queryAllByRole("button", { pressed: true })).toEqual([]);
  });
});

describe("conversions", () => {
  it.each([
    ["", 1024],
    ["0", 1024],
    ["abc", 1024],
    ["1920.7", 1920],
    [" 2560 ", 2560],
    ["-800", -800],
    ["99999999999", 99999999999],
    ["1e400", 1024],
  ])("resolution entry %j stores %d", (entry, stored) => {
    expect(resolutionValue(entry, 1024)).toBe(stored);
  });

  it.each([
    [0.525, "0.525", 53],
    [Math.fround(0.525), "0.525", 53],
    [0.285, "0.285", 29],
    [0.52, "0.52", 52],
    [1, "1", 100],
    [0, "0", 0],
    [0.005, "0.005", 1],
    [0.0049, "0.0049", 0],
    [0.995, "0.995", 100],
    [1e-7, "1e-7", 0],
  ])("volume %d: shortest 32-bit form %s, %d %%", (volume, text, percent) => {
    expect(shortestFloat32(volume)).toBe(text);
    expect(volumePercent(volume)).toBe(percent);
  });

  it("labels volumes and brightness as the file holds them", async () => {
    await openEditor();
    expect(labelled("Brightness: 52%")).toBeTruthy();
    tab("Audio");
    for (const text of [
      "Master Volume: 100%",
      "SFX Volume: 53%",
      "Car Volume: 52%",
      "Speech Volume: 29%",
      "Event Music Volume: 0%",
      "Menu Music Volume: 53%",
    ]) {
      expect(labelled(text)).toBeTruthy();
    }
  });

  it("resolution fields fall back at once and keep the whole-number part", async () => {
    await openEditor();
    const width = screen.getByLabelText("Resolution Width") as HTMLInputElement;
    const height = screen.getByLabelText("Resolution Height") as HTMLInputElement;
    fireEvent.change(width, { target: { value: "" } });
    expect(width.value).toBe("1024");
    fireEvent.change(height, { target: { value: "0" } });
    expect(height.value).toBe("768");
    fireEvent.change(width, { target: { value: "1920.7" } });
    expect(width.value).toBe("1920.7");
    fireEvent.blur(width);
    expect(width.value).toBe("1920");
    await save();
    expect(saved()[0]).toMatchObject({ screen_width: 1920, screen_height: 768 });
  });

  it("every kind of control writes its own field only", async () => {
    await openEditor();
    fireEvent.click(screen.getByLabelText("Windowed Mode"));
    fireEvent.change(screen.getByLabelText("Brightness: 52%"), { target: { value: "75" } });
    choose("fsaa_level", "4x");
    tab("Audio");
    fireEvent.change(screen.getByLabelText("SFX Volume: 53%"), { target: { value: "0.8" } });
    choose("audio_mode", "Stereo");
    tab("Gameplay");
    choose("camera", "Hood");
    fireEvent.click(screen.getByLabelText("Car Damage"));
    await save();
    expect(saved()).toEqual([
      { ...LOADED, screen_windowed: false, brightness: 75, fsaa_level: 4, sfx_volume: 0.8, audio_mode: 1, camera: 1, damage: true },
    ]);
  });

  it("a value without an option shows none chosen and is saved back unchanged until one is picked", async () => {
    await openEditor();
    expect(shownChoice("shader_detail")).toBe("Select...");
    await save();
    expect(saved()[0].shader_detail).toBe(3);
    act(() => onClose.mockClear());
    click("open editor");
    await settle();
    choose("shader_detail", "High");
    await save();
    expect(saved()[1].shader_detail).toBe(4);
  });
});

describe("loading", () => {
  it.each([
    ["UserSettings.xml not found. Launch the game at least once first.", "UserSettings.xml not found. Please launch the game at least once to create the settings file."],
    ["something was not found", "UserSettings.xml not found. Please launch the game at least once to create the settings file."],
    ["NOT FOUND", "Failed to load settings: NOT FOUND"],
    ["Cannot determine HOME", "Failed to load settings: Cannot determine HOME"],
  ])("a load refused with %j shows %j", async (refusal, shown) => {
    bridge.refuse("get_game_settings", refusal);
    render(<Owner />);
    await settle();
    const view = screen.getByTestId("gse-error");
    expect(within(view).getByText("Cannot Load Settings")).toBeTruthy();
    expect(within(view).getByText(shown)).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Save Settings/ })).toBeNull();
  });

  it("Retry loads again and reaches the editor; Close asks the owner to close", async () => {
    bridge.refuse("get_game_settings", "Failed to read UserSettings.xml: Permission denied");
    render(<Owner />);
    await settle();
    fireEvent.click(within(screen.getByTestId("gse-error")).getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(1);
    click("open editor");
    await settle();
    expect(bridge.callsOf("get_game_settings")).toHaveLength(2);
    bridge.answer("get_game_settings", LOADED);
    click("Retry");
    expect(screen.getByTestId("gse-loading").textContent).toContain("Loading game settings...");
    await settle();
    expect(screen.getByTestId("gse-content")).toBeTruthy();
    expect(bridge.callsOf("get_game_settings")).toHaveLength(3);
  });

  it("each opening loads afresh: edits made before closing are gone, the tab stays", async () => {
    await openEditor();
    tab("Gameplay");
    choose("camera", "Bumper");
    click("Cancel");
    expect(onClose).toHaveBeenCalledTimes(1);
    bridge.answer("get_game_settings", { ...LOADED, camera: 2 });
    click("open editor");
    await settle();
    expect(bridge.callsOf("get_game_settings")).toHaveLength(2);
    expect(screen.getByRole("tab", { selected: true }).textContent).toBe("Gameplay");
    expect(shownChoice("camera")).toBe("Near");
    expect(saved()).toEqual([]);
  });

  it("nothing is loaded while the dialog stays closed", async () => {
    render(<Owner initiallyOpen={false} />);
    await settle();
    expect(bridge.callsOf("get_game_settings")).toEqual([]);
  });

  it("a late answer of an earlier load never replaces the latest one", async () => {
    const first = bridge.hold("get_game_settings");
    render(<Owner />);
    await settle();
    click("Close");
    bridge.answer("get_game_settings", { ...LOADED, camera: 0 });
    click("open editor");
    await settle();
    first.resolve({ ...LOADED, camera: 1 });
    await settle();
    tab("Gameplay");
    expect(shownChoice("camera")).toBe("Bumper");
  });

  it("Reset reads the file again and throws the edits away", async () => {
    await openEditor();
    click("Max");
    bridge.answer("get_game_settings", { ...LOADED, performance_level: 0 });
    click("Reset");
    await settle();
    expect(screen.getAllByRole("button", { pressed: true }).map((b) => b.textContent)).toEqual(["Min"]);
    await save();
    expect(saved()).toEqual([{ ...LOADED, performance_level: 0 }]);
  });

  it("the underline sits under the active tab", async () => {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const at: Record<string, [number, number]> = { Video: [110, 60], Audio: [174, 62], Gameplay: [240, 90] };
      const [left, width] = this.getAttribute("role") === "tab" ? at[this.textContent ?? ""] : this.getAttribute("role") === "tablist" ? [100, 400] : [0, 0];
      return { left, width, top: 0, bottom: 0, right: left + width, height: 0, x: left, y: 0, toJSON: () => ({}) } as DOMRect;
    });
    await openEditor();
    const line = screen.getByTestId("gse-underline");
    expect([line.style.left, line.style.width]).toEqual(["10px", "60px"]);
    tab("Gameplay");
    expect([line.style.left, line.style.width]).toEqual(["140px", "90px"]);
  });
});

describe("saving", () => {
  it("a successful save writes all 35 fields and closes without a confirmation", async () => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    await openEditor();
    await save();
    expect(saved()).toEqual([LOADED]);
    expect(Object.keys(saved()[0])).toHaveLength(35);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(alert).not.toHaveBeenCalled();
  });

  it("a failed save alerts once with its own words (not the native text), stays open with the edits and can be tried again", async () => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    const gate = bridge.hold("set_game_settings");
    await openEditor();
    click("Max");
    click(/Save Settings/);
    expect(screen.getByRole("button", { name: /Saving\.\.\./ })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Reset" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Cancel" })).toHaveProperty("disabled", false);
    await act(async () => {
      gate.reject("UserSettings.xml not found. Launch the game at least once first.");
      await flushPromises(10);
    });
    expect(alert.mock.calls).toEqual([["Failed to save settings. Make sure the game has been launched at least once."]]);
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getAllByRole("button", { pressed: true }).map((b) => b.textContent)).toEqual(["Max"]);
    const again = screen.getByRole("button", { name: /Save Settings/ });
    expect(again).toHaveProperty("disabled", false);
    bridge.answer("set_game_settings", null);
    await save();
    expect(saved().map((s) => s.performance_level)).toEqual([4, 4]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("Escape and the backdrop ask the owner to close", async () => {
    await openEditor();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    click("open editor");
    await settle();
    fireEvent.click(document.querySelector(".modal-backdrop") as HTMLElement);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
