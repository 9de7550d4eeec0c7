// The one way the page reaches the native side. The window layer injects a
// frozen `window.__SORVEL_IPC__` before any page script runs; everything else
// in the page goes through the functions here.

export interface SorvelIpc {
  invoke(cmd: string, args?: object): Promise<unknown>;
  callback(fn: (msg: any) => void): number;
  uncallback(id: number): void;
}

declare global {
  interface Window {
    __SORVEL_IPC__?: SorvelIpc;
  }
}

/** One emission of a native event, as delivered to a listener. */
export interface EventRecord<T> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => Promise<void>;

const WINDOW_LABEL = "main";

function ipc(): SorvelIpc {
  const bridge = typeof window === "undefined" ? undefined : window.__SORVEL_IPC__;
  if (!bridge) {
    throw new Error("not running inside the launcher window");
  }
  return bridge;
}

/** Whether the page runs inside the launcher window (the bridge is present). */
export function isInLauncher(): boolean {
  return typeof window !== "undefined" && window.__SORVEL_IPC__ !== undefined;
}

function withoutUndefined(args: object): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

/**
 * Calls a command with one object of named arguments (empty when none are
 * given). Keys whose value is undefined are left out; a refusal
 * rejects with the native error value unchanged (as a rule, a string).
 */
export async function invoke<T = unknown>(cmd: string, args?: object): Promise<T> {
  const bridge = ipc();
  return (await bridge.invoke(cmd, args === undefined ? {} : withoutUndefined(args))) as T;
}

/**
 * Subscribes to a native event. The handler gets one record per emission and
 * reads its `payload`. The returned function unsubscribes.
 */
export async function listen<T>(
  event: string,
  handler: (record: EventRecord<T>) => void,
): Promise<Unlisten> {
  const bridge = ipc();
  const handlerId = bridge.callback((msg: EventRecord<T>) => handler(msg));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: handlerId,
    });
  } catch (e) {
    bridge.uncallback(handlerId);
    throw e;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    try {
      await invoke("plugin:event|unlisten", { event, eventId });
    } finally {
      bridge.uncallback(handlerId);
    }
  };
}

async function ignoringFailure(cmd: string, args?: object): Promise<void> {
  try {
    await invoke(cmd, args);
  } catch {
    // Window operations fail silently by design.
  }
}

export function minimizeWindow(): Promise<void> {
  return ignoringFailure("plugin:window|minimize", { label: WINDOW_LABEL });
}

export function closeWindow(): Promise<void> {
  return ignoringFailure("plugin:window|close", { label: WINDOW_LABEL });
}

export function startDragging(): Promise<void> {
  return ignoringFailure("plugin:window|start_dragging", { label: WINDOW_LABEL });
}

/** Asks the launcher to show its window (it starts hidden); failures ignored. */
export function showWindow(): Promise<void> {
  return ignoringFailure("show_window");
}

/** The application's package version, e.g. "1.4.0". */
export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

/** The folder the user picked, or null when the dialog was cancelled. */
export async function pickFolder(title = "Select game folder"): Promise<string | null> {
  const picked = await invoke<string | string[] | null>("plugin:dialog|open", {
    options: { directory: true, multiple: false, title },
  });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked ?? null;
}

const HOME_DIRECTORY = 21;

export function homeDir(): Promise<string> {
  return invoke<string>("plugin:path|resolve_directory", { directory: HOME_DIRECTORY });
}

const BROWSER_ADDRESS = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/;

/** Whether an address is one the desktop's browser hand-off accepts. */
export function isBrowserAddress(url: string): boolean {
  return BROWSER_ADDRESS.test(url);
}

/** Opens a web, mail or phone address in the desktop's default program. */
export async function openInBrowser(url: string): Promise<void> {
  if (!isBrowserAddress(url)) {
    throw new Error(`not an address that can be opened: ${url}`);
  }
  await invoke("plugin:shell|open", { path: url });
}

/** Opens a URL in the default browser, within the launcher's URL scope. */
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}

/**
 * Joins path segments with "/" and normalises the result: "." and ".." are
 * resolved and repeated separators merged. ".." never climbs above the root
 * of an absolute path; in a relative path leading ".." are kept.
 */
export function joinPath(...segments: string[]): string {
  const joined = segments.filter((s) => s.length > 0).join("/");
  if (joined.length === 0) return ".";
  const absolute = joined.startsWith("/");
  const parts: string[] = [];
  for (const part of joined.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (parts.length > 0 && parts[parts.length - 1] !== "..") parts.pop();
      else if (!absolute) parts.push("..");
      continue;
    }
    parts.push(part);
  }
  const body = parts.join("/");
  if (absolute) return "/" + body;
  return body.length > 0 ? body : ".";
}

/** The text shown for a failure: an Error's message, else the value as text. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}
