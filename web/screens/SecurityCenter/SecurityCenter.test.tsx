import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { flushPromises, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { SecurityCenter } from "./SecurityCenter";
import { aggregateStatus, type MemberStatus } from "./securityRules";

const GAME = "C:\\Games\\NFSW";

/** A small Windows host behind the fake bridge. */
interface Host {
  netsh: boolean;
  powershell: boolean;
  rules: Set<string>;
  exclusions: Set<string>;
  writable: Set<string>;
  /** Commands that fail once run. */
  failing: Set<string>;
}

let bridge: FakeBridge;
let host: Host;

function scriptHost() {
  const fail = (cmd: string) => {
    if (host.failing.has(cmd)) throw `${cmd} failed`;
  };
  bridge.script("check_firewall_api", () => {
    if (!host.netsh) throw "netsh: No such file or directory";
    return null;
  });
  bridge.script("check_firewall_rules", () => ({ has_launcher: host.rules.has("launcher"), has_game: host.rules.has("game") }));
  bridge.script("add_firewall_rules", ({ which }) => (fail("add_firewall_rules"), host.rules.add(which), null));
  bridge.script("remove_firewall_rules", ({ which }) => (fail("remove_firewall_rules"), host.rules.delete(which), null));
  bridge.script("check_defender_api", () => {
    if (!host.powershell) throw "PowerShell: No such file or directory";
    return null;
  });
  bridge.script("check_defender_exclusions", ({ gamePath }) => ({
    has_launcher: host.exclusions.has("launcher"),
    has_game: gamePath !== "" && host.exclusions.has(gamePath),
  }));
  bridge.script("add_defender_exclusions", ({ which, gamePath }) => (fail("add_defender_exclusions"), host.exclusions.add(which === "game" ? gamePath : which), null));
  bridge.script("remove_defender_exclusions", ({ which, gamePath }) => (host.exclusions.delete(which === "game" ? gamePath : which), null));
  bridge.script("check_folder_permissions", ({ gamePath }) => ({
    launcher_ok: host.writable.has("launcher"),
    game_ok: gamePath === "" || host.writable.has(gamePath),
  }));
  bridge.script("fix_folder_permissions", () => (fail("fix_folder_permissions"), null));
}

beforeEach(() => {
  bridge = installFakeBridge();
  host = { netsh: true, powershell: true, rules: new Set(), exclusions: new Set(), writable: new Set(["launcher"]), failing: new Set() };
  scriptHost();
});

const settle = () => act(() => flushPromises(10));
const card = (id: string) => screen.getByTestId(`sc-card-${id}`);
const row = (id: string) => screen.getByTestId(`sc-row-${id}`);
const badge = (id: string) => row(id).querySelector(".sc-badge")!.textContent;
const rowButton = (id: string) => within(row(id)).queryByRole("button");
const statuses = () =>
  Object.fromEntries(
    ["firewall", "defender", "folders"].flatMap((c) => ["launcher", "game"].map((m) => [`${c}-${m}`, row(`${c}-${m}`).dataset.status])),
  );

async function show(gamePath = GAME) {
  const view = render(<SecurityCenter gamePath={gamePath} />);
  await settle();
  return view;
}

describe("security center aggregate", () => {
  const S: MemberStatus[] = ["unknown", "scanning", "ok", "missing", "error"];
  // Expected aggregate for [launcher][game], in the order of S.
  const TABLE: MemberStatus[][] = [
    ["unknown", "scanning", "missing", "missing", "error"],
    ["scanning", "scanning", "scanning", "scanning", "scanning"],
    ["missing", "scanning", "ok", "missing", "error"],
    ["missing", "scanning", "missing", "missing", "error"],
    ["error", "scanning", "error", "error", "error"],
  ];
  it.each(S.flatMap((a, i) => S.map((b, j) => [a, b, TABLE[i][j]] as const)))("%s + %s = %s", (launcher, game, expected) => {
    expect(aggregateStatus({ launcher, game })).toBe(expected);
  });
});

describe("SecurityCenter", () => {
  it("scans the three preparations and shows each row", async () => {
    host.rules.add("launcher");
    host.exclusions = new Set(["launcher", GAME]);
    host.writable.add(GAME);
    await show();
    expect(statuses()).toEqual({
      "firewall-launcher": "ok",
      "firewall-game": "missing",
      "defender-launcher": "ok",
      "defender-game": "ok",
      "folders-launcher": "ok",
      "folders-game": "ok",
    });
    expect([card("firewall"), card("defender"), card("folders")].map((c) => c.dataset.status)).toEqual(["missing", "ok", "ok"]);
    expect(badge("firewall-launcher")).toBe(" Protected");
    expect(badge("firewall-game")).toBe(" Missing");
    expect(rowButton("firewall-launcher")!.textContent).toBe("Remove");
    expect(rowButton("firewall-game")!.textContent).toBe("Add");
    // Folder rows have no removal: a check mark stands in for the button.
    expect(rowButton("folders-game")).toBeNull();
    expect(within(row("folders-game")).getByText(GAME)).toBeTruthy();
    expect(bridge.callsOf("check_defender_exclusions")).toEqual([{ gamePath: GAME }]);
  });

  it("with no game folder: the folder row is writable, the Defender game row missing", async () => {
    host.exclusions.add("launcher");
    await show("");
    expect(badge("folders-game")).toBe(" Protected");
    expect(within(row("folders-game")).getByText("Set game path in settings")).toBeTruthy();
    expect(badge("defender-game")).toBe(" Missing");
  });

  it("without netsh the firewall card reads N/A with both rows in error, and still offers Add", async () => {
    host.netsh = false;
    await show();
    expect(within(card("firewall")).getByText("N/A")).toBeTruthy();
    expect(within(card("defender")).queryByText("N/A")).toBeNull();
    expect(card("firewall").dataset.status).toBe("error");
    expect(card("firewall").querySelector(".lucide-shield-off")).toBeTruthy();
    expect([badge("firewall-launcher"), badge("firewall-game")]).toEqual([" Error", " Error"]);
    expect((rowButton("firewall-game") as HTMLButtonElement).disabled).toBe(false);
  });

  it("while a scan runs every button rests", async () => {
    host.rules = new Set(["launcher", "game"]);
    const api = bridge.hold("check_firewall_api");
    const folders = bridge.hold("check_folder_permissions");
    const defender = bridge.hold("check_defender_api");
    await show();
    expect(Object.values(statuses())).toEqual(Array(6).fill("scanning"));
    expect(badge("defender-game")).toBe(" Scanning...");
    expect(screen.getAllByRole("button").every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    await act(async () => {
      api.resolve(null);
      folders.resolve({ launcher_ok: true, game_ok: false });
      defender.reject("PowerShell: not found");
    });
    await settle();
    expect(statuses()).toMatchObject({ "firewall-launcher": "ok", "firewall-game": "ok", "folders-game": "missing", "defender-game": "error" });
  });

  it("Add and Exclude mark only their row; a failure marks it Error", async () => {
    await show();
    fireEvent.click(rowButton("firewall-game")!);
    await settle();
    expect(bridge.callsOf("add_firewall_rules")).toEqual([{ gamePath: GAME, which: "game" }]);
    expect(statuses()).toMatchObject({ "firewall-game": "ok", "firewall-launcher": "missing" });

    host.failing.add("add_defender_exclusions");
    fireEvent.click(rowButton("defender-launcher")!);
    await settle();
    expect(bridge.callsOf("add_defender_exclusions")).toEqual([{ gamePath: GAME, which: "launcher" }]);
    expect(statuses()).toMatchObject({ "defender-launcher": "error", "defender-game": "missing" });
  });

  it("after Fix the write access is checked again and the row shows what the check finds", async () => {
    host.writable.clear();
    await show();
    expect(statuses()).toMatchObject({ "folders-launcher": "missing", "folders-game": "missing" });
    bridge.calls.length = 0;
    // The grant succeeds but changes no rights: the row stays Missing.
    fireEvent.click(rowButton("folders-launcher")!);
    await settle();
    expect(bridge.commandNames()).toEqual(["fix_folder_permissions", "check_folder_permissions"]);
    expect(bridge.callsOf("fix_folder_permissions")).toEqual([{ gamePath: "" }]);
    expect(badge("folders-launcher")).toBe(" Missing");

    host.writable.add(GAME);
    fireEvent.click(rowButton("folders-game")!);
    await settle();
    expect(bridge.callsOf("fix_folder_permissions").at(-1)).toEqual({ gamePath: GAME });
    expect(statuses()).toMatchObject({ "folders-game": "ok", "folders-launcher": "missing" });

    host.failing.add("fix_folder_permissions");
    fireEvent.click(rowButton("folders-launcher")!);
    await settle();
    expect(badge("folders-launcher")).toBe(" Error");
  });

  it("Remove asks first: Escape keeps the rule, Remove takes it away", async () => {
    host.rules.add("launcher");
    await show();
    fireEvent.click(rowButton("firewall-launcher")!);
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("Remove Firewall Rule")).toBeTruthy();
    expect(within(dialog).getByText("Remove the launcher firewall rule?")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    await settle();
    expect(bridge.callsOf("remove_firewall_rules")).toEqual([]);
    expect(badge("firewall-launcher")).toBe(" Protected");

    fireEvent.click(rowButton("firewall-launcher")!);
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Remove" }));
    await settle();
    expect(bridge.callsOf("remove_firewall_rules")).toEqual([{ which: "launcher" }]);
    expect(badge("firewall-launcher")).toBe(" Missing");
  });

  it("the Defender removal names its row and sends the game folder", async () => {
    host.exclusions = new Set([GAME]);
    await show();
    fireEvent.click(rowButton("defender-game")!);
    expect(within(screen.getByRole("dialog")).getByText("Remove Defender Exclusion")).toBeTruthy();
    expect(within(screen.getByRole("dialog")).getByText("Remove the game Defender exclusion?")).toBeTruthy();
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Remove" }));
    await settle();
    expect(bridge.callsOf("remove_defender_exclusions")).toEqual([{ gamePath: GAME, which: "game" }]);
    expect(badge("defender-game")).toBe(" Missing");
  });

  it("a new game folder scans everything again; a late answer of the older scan is dropped", async () => {
    const answers: ((v: unknown) => void)[] = [];
    bridge.script("check_defender_exclusions", () => new Promise((resolve) => answers.push(resolve)));
    const view = await show();
    view.rerender(<SecurityCenter gamePath={"D:\\New"} />);
    await settle();
    expect(bridge.callsOf("check_firewall_api")).toHaveLength(2);
    expect(bridge.callsOf("check_folder_permissions")).toEqual([{ gamePath: GAME }, { gamePath: "D:\\New" }]);
    expect(bridge.callsOf("check_defender_exclusions")).toEqual([{ gamePath: GAME }, { gamePath: "D:\\New" }]);
    await act(async () => answers[1]({ has_launcher: true, has_game: true }));
    await act(async () => answers[0]({ has_launcher: false, has_game: false }));
    await settle();
    expect(statuses()).toMatchObject({ "defender-launcher": "ok", "defender-game": "ok" });
  });
});
