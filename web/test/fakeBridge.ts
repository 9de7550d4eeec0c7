// A scripted stand-in for the bridge the launcher window injects, for tests of
// stores, screens and flows. It records every call, answers from a script,
// and delivers native events to whatever listened through the page's own
// `listen`.
//
//   const bridge = installFakeBridge();          // window.__SORVEL_IPC__ is now the fake
//   bridge.answer("get_system_info", SYSTEM_INFO);
//   bridge.refuse("store_server_password", "secret store locked");
//   const gate = bridge.hold("download_game");    // answers later: gate.resolve(null)
//   bridge.emit("game-exited", 0);
//   bridge.callsOf("clean_mods")                  // [{ gamePath: "/games/world" }]
//   uninstallFakeBridge();
//
// Unscripted launcher commands are refused with "<name> is not available yet",
// as the native side does for commands it does not build yet; unknown names
// with "Command <name> not found". Framework operations the shell uses
// (version, window operations, events) answer by default.
import { COMMANDS } from "../lib/commands";
import type { NativeEventName, NativeEvents } from "../lib/commands";
import type { SorvelIpc } from "../lib/bridge";
import type { SystemInfo } from "../lib/types";

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

type Script = (args: Record<string, any>) => unknown;

interface Gate<T = unknown> {
  resolve(value: T): void;
  reject(error: unknown): void;
  /** The calls held so far. */
  readonly waiting: number;
}

export const SAMPLE_SYSTEM_INFO: SystemInfo = {
  os_name: "Debian GNU/Linux",
  os_version: "12",
  kernel_version: "6.1.0",
  hostname: "test-host",
  cpu_brand: "Test CPU",
  cpu_cores: 8,
  total_memory: 16 * 2 ** 30,
  used_memory: 4 * 2 ** 30,
  total_swap: 0,
  used_swap: 0,
  gpu_name: "N/A",
  gpu_driver: "N/A",
  disk_free: 100 * 2 ** 30,
  disk_total: 500 * 2 ** 30,
  disk_kind: "SSD",
};

export class FakeBridge {
  readonly calls: RecordedCall[] = [];
  private scripts = new Map<string, Script>();
  private callbacks = new Map<number, (msg: unknown) => void>();
  private listeners = new Map<number, { event: string; handler: number }>();
  private nextCallback = 1;
  private nextEvent = 1;
  private emitted = 0;

  constructor() {
    this.answer("plugin:app|version", "1.4.0");
    for (const op of ["minimize", "close", "start_dragging"]) this.answer(`plugin:window|${op}`, null);
    this.answer("show_window", null);
    this.answer("get_system_info", SAMPLE_SYSTEM_INFO);
    this.answer("clean_mods", null);
    this.script("plugin:event|listen", ({ event, handler }) => {
      const id = this.nextEvent++;
      this.listeners.set(id, { event, handler });
      return id;
    });
    this.script("plugin:event|unlisten", ({ eventId }) => {
      this.listeners.delete(eventId);
      return null;
    });
  }

  /** The facade the page sees, frozen like the real one. */
  readonly ipc: SorvelIpc = Object.freeze({
    invoke: (cmd: string, args?: object) => this.invoke(cmd, args),
    callback: (fn: (msg: unknown) => void) => {
      const id = this.nextCallback++;
      this.callbacks.set(id, fn);
      return id;
    },
    uncallback: (id: number) => {
      this.callbacks.delete(id);
    },
  });

  /** Answers a command with a fixed value. */
  answer(cmd: string, value: unknown): this {
    return this.script(cmd, () => value);
  }

  /** Refuses a command with an error value (as a rule, one text). */
  refuse(cmd: string, error: unknown): this {
    return this.script(cmd, () => {
      throw error;
    });
  }

  /** Answers a command by a function of its arguments; a throw refuses it. */
  script(cmd: string, fn: Script): this {
    this.scripts.set(cmd, fn);
    return this;
  }

  /** Holds every call of a command until the test settles the gate (all held calls at once). */
  hold<T = unknown>(cmd: string): Gate<T> {
    const pending: { resolve(v: unknown): void; reject(e: unknown): void }[] = [];
    this.script(cmd, () => new Promise((resolve, reject) => pending.push({ resolve, reject })));
    return {
      resolve: (value) => pending.splice(0).forEach((p) => p.resolve(value)),
      reject: (error) => pending.splice(0).forEach((p) => p.reject(error)),
      get waiting() {
        return pending.length;
      },
    };
  }

  /** Argument objects of every call of one command, in order. */
  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** Commands called so far, without the event plumbing. */
  commandNames(): string[] {
    return this.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event|"));
  }

  /** How many page listeners an event has now. */
  listenerCount(event: string): number {
    return [...this.listeners.values()].filter((l) => l.event === event).length;
  }

  /** Sends a native event to every listener of it. */
  emit<E extends NativeEventName>(event: E, payload: NativeEvents[E]): void;
  emit(event: string, payload: unknown): void;
  emit(event: string, payload: unknown): void {
    const id = ++this.emitted;
    for (const l of [...this.listeners.values()]) {
      if (l.event === event) this.callbacks.get(l.handler)?.({ event, id, payload });
    }
  }

  private invoke(cmd: string, args?: object): Promise<unknown> {
    const recorded = { ...(args ?? {}) } as Record<string, unknown>;
    this.calls.push({ cmd, args: recorded });
    const fn = this.scripts.get(cmd);
    if (!fn) {
      const known = Object.prototype.hasOwnProperty.call(COMMANDS, cmd);
      return Promise.reject(known ? `${cmd} is not available yet` : `Command ${cmd} not found`);
    }
    try {
      return Promise.resolve(fn(recorded));
    } catch (e) {
      return Promise.reject(e);
    }
  }
}

let installed: FakeBridge | null = null;

/** Puts a fresh fake bridge in place of the window's; replaces any earlier one. */
export function installFakeBridge(): FakeBridge {
  const bridge = new FakeBridge();
  Object.defineProperty(window, "__SORVEL_IPC__", { value: bridge.ipc, configurable: true, writable: false });
  installed = bridge;
  return bridge;
}

/** Leaves the page without a bridge, as in a plain browser. */
export function uninstallFakeBridge(): void {
  if (typeof window !== "undefined") delete (window as { __SORVEL_IPC__?: SorvelIpc }).__SORVEL_IPC__;
  installed = null;
}

export function currentFakeBridge(): FakeBridge | null {
  return installed;
}

/** Lets pending promise callbacks run (also under fake timers). */
export async function flushPromises(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
