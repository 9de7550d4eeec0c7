import { describe, expect, it } from "vitest";
import table from "./native-commands.json";
import { callCommand, COMMANDS } from "./commands";
import { installFakeBridge } from "../test/fakeBridge";

interface Row {
  name: string;
  mode: string;
  args: { key: string; kind: string }[];
}

const fromPage: Row[] = Object.entries(COMMANDS)
  .map(([name, spec]) => ({
    name,
    mode: spec.mode,
    args: Object.entries(spec.args).map(([key, kind]) => ({ key, kind })),
  }))
  .sort((a, b) => (a.name < b.name ? -1 : 1));

describe("the typed command map", () => {
  it("names every native command with its mode, argument keys and kinds, in order", () => {
    expect(fromPage).toEqual(table as Row[]);
  });

  it("the native table is sorted by name and uses only known modes and kinds", () => {
    const rows = table as Row[];
    expect(rows.map((r) => r.name)).toEqual([...rows.map((r) => r.name)].sort());
    for (const r of rows) {
      expect(["sync", "async"]).toContain(r.mode);
      for (const a of r.args) expect(["text", "optional_text", "boolean", "text_list", "game_settings"]).toContain(a.kind);
    }
  });

  it("calls a command with its argument object, and with {} when it takes none", async () => {
    const bridge = installFakeBridge();
    bridge.answer("check_dxvk", { installed: false, version: null });
    bridge.answer("get_hwid_info", ["A", "B"]);
    expect(await callCommand("check_dxvk", { gamePath: "/g" })).toEqual({ installed: false, version: null });
    expect(await callCommand("get_hwid_info")).toEqual(["A", "B"]);
    expect(bridge.calls).toEqual([
      { cmd: "check_dxvk", args: { gamePath: "/g" } },
      { cmd: "get_hwid_info", args: {} },
    ]);
  });
});
