import { describe, expect, it } from "vitest";
import table from "./native-commands.json";
import { callCommand, COMMANDS } from "./commands";
import { installFakeBridge } from "../test/fakeBridge";

interface Row {
  name: string;
  mode: string;
  args: readonly { key: string; kind: string }[];
}

describe("the typed command map", () => {
  it("holds every row of the native table under its name, and nothing else", () => {
    const rows = table as readonly Row[];
    expect(Object.keys(COMMANDS).sort()).toEqual(rows.map((r) => r.name));
    for (const r of rows) expect(COMMANDS[r.name as keyof typeof COMMANDS]).toEqual(r);
  });

  it("the native table is sorted by name and uses only known modes and kinds", () => {
    const rows = table as readonly Row[];
    expect(rows.map((r) => r.name)).toEqual([...rows.map((r) => r.name)].sort());
    for (const r of rows) {
      expect(["sync", "async"]).toContain(r.mode);
      for (const a of r.args) expect(["text", "optional_text", "boolean", "text_list", "game_settings"]).toContain(a.kind);
    }
  });

  it("types each command's arguments from the table's kinds", () => {
    // Checked by the compiler (npm run typecheck); the calls never run.
    const compileOnly = (_call: () => unknown) => undefined;
    compileOnly(() => callCommand("discord_rpc_reconnect", {}));
    compileOnly(() => callCommand("discord_rpc_reconnect", { appId: null }));
    compileOnly(() => callCommand("repair_game_files", { cdnUrl: "c", gamePath: "/g", corruptedFiles: ["a"] }));
    // @ts-expect-error: not a command of the table
    compileOnly(() => callCommand("no_such_command", {}));
    // @ts-expect-error: gamePath is a required text
    compileOnly(() => callCommand("check_dxvk", {}));
    // @ts-expect-error: a key the table does not list
    compileOnly(() => callCommand("check_dxvk", { gamePath: "/g", path: "/g" }));
    // @ts-expect-error: corruptedFiles is a list of texts
    compileOnly(() => callCommand("repair_game_files", { cdnUrl: "c", gamePath: "/g", corruptedFiles: "a" }));
    // @ts-expect-error: a command without arguments takes none
    compileOnly(() => callCommand("get_hwid_info", {}));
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
