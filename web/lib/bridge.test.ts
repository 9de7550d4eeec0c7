// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  closeWindow,
  errorText,
  getVersion,
  homeDir,
  invoke,
  isInLauncher,
  joinPath,
  listen,
  minimizeWindow,
  openInBrowser,
  openUrl,
  pickFolder,
  startDragging,
  type SorvelIpc,
} from "./bridge";

interface Call {
  cmd: string;
  args?: object;
}

// A stand-in for the bridge the window layer injects: records every call and
// answers from a table of handlers.
class FakeIpc implements SorvelIpc {
  calls: Call[] = [];
  callbacks = new Map<number, (msg: any) => void>();
  private nextId = 1;
  handlers: Record<string, (args?: any) => unknown> = {};

  invoke(cmd: string, args?: object): Promise<unknown> {
    this.calls.push(args === undefined ? { cmd } : { cmd, args });
    const handler = this.handlers[cmd];
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  callback(fn: (msg: any) => void): number {
    const id = this.nextId++;
    this.callbacks.set(id, fn);
    return id;
  }
  uncallback(id: number): void {
    this.callbacks.delete(id);
  }
  emit(id: number, msg: unknown) {
    this.callbacks.get(id)?.(msg);
  }
}

let fake: FakeIpc;

beforeEach(() => {
  fake = new FakeIpc();
  // Frozen like the injected one; the fake's own state stays writable.
  const injected: SorvelIpc = Object.freeze({
    invoke: (cmd: string, args?: object) => fake.invoke(cmd, args),
    callback: (fn: (msg: any) => void) => fake.callback(fn),
    uncallback: (id: number) => fake.uncallback(id),
  });
  (globalThis as any).window = { __SORVEL_IPC__: injected };
});

afterEach(() => {
  delete (globalThis as any).window;
});

describe("invoke", () => {
  it("drops undefined keys but keeps null, false and nested values", async () => {
    fake.handlers["cmd"] = () => 7;
    const reply = await invoke<number>("cmd", {
      gamePath: "/g",
      cdnUrl: undefined,
      serverIp: null,
      closeOnExit: false,
      list: [1, undefined],
    });
    expect(reply).toBe(7);
    expect(fake.calls).toEqual([
      { cmd: "cmd", args: { gamePath: "/g", serverIp: null, closeOnExit: false, list: [1, undefined] } },
    ]);
    expect(Object.keys(fake.calls[0].args!)).not.toContain("cdnUrl");
  });

  it("passes a rejection through unchanged", async () => {
    fake.handlers["fail"] = () => {
      throw "invalid args `gamePath` for command `x`: command x missing required key gamePath";
    };
    await expect(invoke("fail", {})).rejects.toBe(
      "invalid args `gamePath` for command `x`: command x missing required key gamePath",
    );
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("rejects when not inside the launcher", async () => {
    delete (globalThis as any).window;
    expect(isInLauncher()).toBe(false);
    await expect(invoke("x")).rejects.toThrow(/launcher window/);
  });
});

describe("listen", () => {
  it("delivers records and unlisten tears down both sides", async () => {
    fake.handlers["plugin:event|listen"] = () => 42;
    fake.handlers["plugin:event|unlisten"] = () => null;
    const seen: unknown[] = [];
    const unlisten = await listen<{ percent: number }>("download-progress", (r) => seen.push(r.payload));

    const listenCall = fake.calls[0];
    expect(listenCall.cmd).toBe("plugin:event|listen");
    const args = listenCall.args as any;
    expect(args.event).toBe("download-progress");
    expect(args.target).toEqual({ kind: "Any" });
    expect(fake.callbacks.has(args.handler)).toBe(true);

    fake.emit(args.handler, { event: "download-progress", id: 42, payload: { percent: 10 } });
    fake.emit(args.handler, { event: "download-progress", id: 42, payload: { percent: 20 } });
    expect(seen).toEqual([{ percent: 10 }, { percent: 20 }]);

    await unlisten();
    expect(fake.calls[1]).toEqual({
      cmd: "plugin:event|unlisten",
      args: { event: "download-progress", eventId: 42 },
    });
    expect(fake.callbacks.size).toBe(0);

    // A second call does nothing more.
    await unlisten();
    expect(fake.calls).toHaveLength(2);
  });

  it("releases the callback when the subscription is refused", async () => {
    fake.handlers["plugin:event|listen"] = () => {
      throw "Command plugin:event|listen not allowed by ACL";
    };
    await expect(listen("x", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    expect(fake.callbacks.size).toBe(0);
  });

  it("releases the callback even when unlisten is refused", async () => {
    fake.handlers["plugin:event|listen"] = () => 1;
    fake.handlers["plugin:event|unlisten"] = () => {
      throw "gone";
    };
    const unlisten = await listen("x", () => {});
    await expect(unlisten()).rejects.toBe("gone");
    expect(fake.callbacks.size).toBe(0);
  });
});

describe("framework operations", () => {
  it("window operations name window main and swallow failures", async () => {
    await minimizeWindow();
    await closeWindow();
    await startDragging();
    expect(fake.calls).toEqual([
      { cmd: "plugin:window|minimize", args: { label: "main" } },
      { cmd: "plugin:window|close", args: { label: "main" } },
      { cmd: "plugin:window|start_dragging", args: { label: "main" } },
    ]);
  });

  it("sends the documented arguments", async () => {
    fake.handlers["plugin:app|version"] = () => "1.4.0";
    fake.handlers["plugin:dialog|open"] = () => null;
    fake.handlers["plugin:path|resolve_directory"] = () => "/home/u";
    fake.handlers["plugin:shell|open"] = () => null;
    fake.handlers["plugin:opener|open_url"] = () => null;

    expect(await getVersion()).toBe("1.4.0");
    expect(await pickFolder()).toBeNull();
    expect(await homeDir()).toBe("/home/u");
    await openInBrowser("https://example.org/x");
    await openUrl("https://example.org/y");

    expect(fake.calls).toEqual([
      { cmd: "plugin:app|version", args: {} },
      {
        cmd: "plugin:dialog|open",
        args: { options: { directory: true, multiple: false, title: "Select game folder" } },
      },
      { cmd: "plugin:path|resolve_directory", args: { directory: 21 } },
      { cmd: "plugin:shell|open", args: { path: "https://example.org/x" } },
      { cmd: "plugin:opener|open_url", args: { url: "https://example.org/y" } },
    ]);
  });

  it("returns the picked folder", async () => {
    fake.handlers["plugin:dialog|open"] = () => "/games/world";
    expect(await pickFolder("Pick")).toBe("/games/world");
    expect((fake.calls[0].args as any).options.title).toBe("Pick");
  });

  it.each([
    ["javascript:alert(1)"],
    ["file:///etc/passwd"],
    ["https://"],
    ["mailto:"],
    ["ftp://host/x"],
  ])("refuses to hand %s to the browser", async (url) => {
    await expect(openInBrowser(url)).rejects.toThrow(/cannot be opened|not an address/);
    expect(fake.calls).toHaveLength(0);
  });
});

describe("joinPath", () => {
  it.each([
    [["/home/u", "games", "world"], "/home/u/games/world"],
    [["/home/u/", "/games/"], "/home/u/games"],
    [["/a//b", "./c", ".", "d"], "/a/b/c/d"],
    [["/a/b", "../c"], "/a/c"],
    [["/a", "..", "..", "b"], "/b"],
    [["a", "..", "..", "b"], "../b"],
    [["a", ".."], "."],
    [["/"], "/"],
    [["", ""], "."],
    [["rel", "x/./y/../z"], "rel/x/z"],
    [["C:/Games", "NFSW"], "C:/Games/NFSW"],
  ])("joinPath(%j) = %s", (segments, expected) => {
    expect(joinPath(...segments)).toBe(expected);
  });
});

describe("errorText", () => {
  it.each([
    [new Error("boom"), "boom"],
    ["plain text", "plain text"],
    [404, "404"],
    [null, "null"],
  ])("errorText(%j) = %s", (value, expected) => {
    expect(errorText(value)).toBe(expected);
  });
});
