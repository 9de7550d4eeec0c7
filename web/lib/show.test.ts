// @vitest-environment node
import { describe, expect, it } from "vitest";
import source from "../public/show.js?raw";

// public/show.js runs as a plain script after the served splash; run it here
// against a stand-in window, bridge and font set.

type Fonts = { load?: (font: string) => Promise<unknown> } | undefined;

async function runShow(bridge: boolean, fonts: Fonts, invokeFails = false) {
  const calls: [string, unknown][] = [];
  const ipc = {
    invoke: (cmd: string, args: unknown) => {
      calls.push([cmd, args]);
      return invokeFails ? Promise.reject("window layer broke") : Promise.resolve(null);
    },
  };
  const fakeWindow = bridge ? { __SORVEL_IPC__: ipc } : {};
  new Function("window", "document", source)(fakeWindow, { fonts });
  await new Promise((r) => setTimeout(r, 0));
  return calls;
}

describe("show.js", () => {
  it.each<[string, Fonts]>([
    ["the font has loaded", { load: () => Promise.resolve([]) }],
    ["the font failed to load", { load: () => Promise.reject(new Error("no font")) }],
    ["the page has no font set", undefined],
  ])("asks for the window once when %s", async (_, fonts) => {
    expect(await runShow(true, fonts)).toEqual([["show_window", {}]]);
  });

  it("waits for the splash font before asking", async () => {
    let loaded = () => {};
    const fonts = { load: (font: string) => (expect(font).toContain("Geist"), new Promise<void>((r) => (loaded = r))) };
    const calls: string[] = [];
    const fakeWindow = { __SORVEL_IPC__: { invoke: (cmd: string) => (calls.push(cmd), Promise.resolve(null)) } };
    new Function("window", "document", source)(fakeWindow, { fonts });
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual([]);
    loaded();
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual(["show_window"]);
  });

  it("does nothing outside the launcher window and swallows a refusal", async () => {
    expect(await runShow(false, undefined)).toEqual([]);
    expect(await runShow(true, undefined, true)).toEqual([["show_window", {}]]);
  });
});
