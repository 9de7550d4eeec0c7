// Accounts on a game server: sign-in, registration and password recovery in
// the server's two dialects (modern: JSON bodies; legacy: XML answers to
// query strings), with the password transformation the server announces.
// Every request goes through the launcher's web request; the three
// operations answer a result record and never reject.
import { errorText } from "./bridge";
import { fetchUrl, hashStringMd5, URLS } from "./native";
import { isErrorReply, readableText, unreadableReplyText } from "./replyText";
import type { UrlFetchResult } from "./types";

export interface SignInResult {
  success: boolean;
  token?: string;
  userId?: string;
  error?: string;
  banned?: { reason: string; expires: string };
}

export interface RegistrationResult {
  success: boolean;
  error?: string;
}

export interface RecoveryResult {
  success: boolean;
  message: string;
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function isValidEmail(text: string): boolean {
  return EMAIL.test(text);
}

/** The address as streaming mode shows it: "a***e@host". */
export function maskEmail(text: string): string {
  if (!text || !text.includes("@")) return "EMAIL IS HIDDEN";
  const [local, domain] = text.split("@");
  const masked = local.length <= 2 ? "*".repeat(local.length) : local[0] + "*".repeat(local.length - 2) + local[local.length - 1];
  return `${masked}@${domain}`;
}

const CLOUD_FOLDERS = ["onedrive", "google drive", "googledrive", "dropbox", "icloud drive", "iclouddrive"];

/** Whether a folder lies in a synchronised cloud folder (games cannot run from there). */
export function isCloudStoragePath(path: string): boolean {
  const p = path.replace(/\\/g, "/").toLowerCase();
  return CLOUD_FOLDERS.some((name) => p.includes(name));
}

const hex = (bytes: ArrayBuffer) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");

async function digest(algorithm: "SHA-1" | "SHA-256", text: string): Promise<string> {
  return hex(await crypto.subtle.digest(algorithm, new TextEncoder().encode(text)));
}

/** The text sent as the password, by the server's `authHash` (an exact text; anything else means SHA-1). */
export function hashPassword(password: string, email: string, authHash: unknown): Promise<string> {
  switch (typeof authHash === "string" ? authHash : "") {
    case "1.0":
    case "true":
      return Promise.resolve(password);
    case "1.1":
      return hashStringMd5(password);
    case "1.3":
      return digest("SHA-256", password);
    case "2.0":
      return hashStringMd5(email + password);
    case "2.1":
      return digest("SHA-1", email + password);
    case "2.2":
      return digest("SHA-256", email + password);
    default:
      return digest("SHA-1", password);
  }
}

/** Whether the modern dialect hashes at all: only when `authHash` carries a value. */
function carriesValue(authHash: unknown): boolean {
  return authHash !== undefined && authHash !== null && authHash !== false && authHash !== "";
}

const modernPassword = (password: string, email: string, authHash: unknown) =>
  carriesValue(authHash) ? hashPassword(password, email, authHash) : Promise.resolve(password);

function textOf(value: unknown): string {
  if (typeof value === "string") return value;
  if (value !== null && typeof value === "object") return JSON.stringify(value);
  return String(value);
}

/** The value of the first key, in the reply's order, whose lower-case form is `name`. */
function keyIgnoringCase(data: unknown, name: string): unknown {
  if (data === null || typeof data !== "object" || Array.isArray(data)) return undefined;
  for (const key of Object.keys(data)) if (key.toLowerCase() === name) return (data as Record<string, unknown>)[key];
  return undefined;
}

type Parsed = { ok: true; data: unknown } | { ok: false; error: string };

/**
 * A modern reply's JSON; a body that is not JSON fails with what it says
 * (whatever the status, which the text leaves out), or with "HTTP <status>"
 * when it says nothing.
 */
function parseReply(reply: UrlFetchResult): Parsed {
  try {
    return { ok: true, data: JSON.parse(reply.body) };
  } catch {
    const text = readableText(reply.body);
    return { ok: false, error: text !== "" ? text : `HTTP ${reply.status}` };
  }
}

/**
 * The text of the first `<name>` element whose closing tag follows on the
 * same line (the shortest such text), or null.
 */
function elementText(body: string, name: string): string | null {
  const m = new RegExp(`<${name}(?:\\s[^>]*)?>(.+?)</${name}>`).exec(body);
  return m ? m[1] : null;
}

function banIn(body: string): { reason: string; expires: string } | null {
  const open = /<Ban(?:\s[^>]*[^/])?>/.exec(body);
  if (!open) return null;
  const rest = body.slice(open.index + open[0].length);
  const reason = elementText(rest, "Reason");
  if (reason === null) return null;
  return { reason, expires: elementText(rest, "Expires") ?? "Permanent" };
}

const query = (pairs: [string, string][]) => "?" + pairs.map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join("&");

async function modernSignIn(serverIp: string, email: string, password: string, authHash: unknown): Promise<SignInResult> {
  const sent = await modernPassword(password, email, authHash);
  const reply = await fetchUrl(URLS.authModernLogin(serverIp), {
    method: "POST",
    contentType: "application/json",
    body: JSON.stringify({ email, password: sent, upgrade: true }),
  });
  const parsed = parseReply(reply);
  if (!parsed.ok) return { success: false, error: parsed.error };
  if (parsed.data === null) return { success: false, error: "Authentication failed" };
  const error = keyIgnoringCase(parsed.data, "error");
  if (error) return { success: false, error: textOf(error) };
  const token = keyIgnoringCase(parsed.data, "token");
  const userId = keyIgnoringCase(parsed.data, "userid");
  return {
    success: true,
    token: token === undefined || token === null ? "" : textOf(token),
    userId: userId === undefined || userId === null ? "0" : textOf(userId),
  };
}

async function legacySignIn(serverIp: string, email: string, password: string, authHash: unknown): Promise<SignInResult> {
  const sent = await hashPassword(password, email, authHash);
  const reply = await fetchUrl(URLS.authLogin(serverIp) + query([["email", email], ["password", sent]]));
  const body = reply.body;
  const banned = banIn(body);
  if (banned) return { success: false, error: banned.reason, banned };
  const token = elementText(body, "LoginToken");
  const userId = elementText(body, "UserId");
  if (token !== null && userId !== null && userId !== "0") return { success: true, token, userId };
  return { success: false, error: elementText(body, "Description") ?? "Authentication failed" };
}

export async function loginToServer(
  serverIp: string,
  email: string,
  password: string,
  modernAuth: unknown,
  authHash: unknown,
): Promise<SignInResult> {
  try {
    return modernAuth
      ? await modernSignIn(serverIp, email, password, authHash)
      : await legacySignIn(serverIp, email, password, authHash);
  } catch (e) {
    return { success: false, error: errorText(e) };
  }
}

async function modernRegister(serverIp: string, email: string, password: string, ticket: string | undefined, authHash: unknown): Promise<RegistrationResult> {
  const sent = await modernPassword(password, email, authHash);
  const reply = await fetchUrl(URLS.authModernRegister(serverIp), {
    method: "POST",
    contentType: "application/json",
    body: JSON.stringify({ email, password: sent, ticket: ticket ?? null }),
  });
  const parsed = parseReply(reply);
  // An error page is a failure however its body reads; its own error text wins over the status.
  if (!parsed.ok) return { success: false, error: parsed.error };
  const data = parsed.data as Record<string, unknown> | null;
  let error = data !== null && typeof data === "object" ? data.error : undefined;
  if (error === undefined || error === null || error === "") error = data !== null && typeof data === "object" ? data.Error : undefined;
  if (error) return { success: false, error: textOf(error) };
  if (isErrorReply(reply)) return { success: false, error: `HTTP ${reply.status}` };
  if (data === null) return { success: false, error: "Registration failed." };
  return { success: true };
}

async function legacyRegister(serverIp: string, email: string, password: string, ticket: string | undefined, authHash: unknown): Promise<RegistrationResult> {
  const sent = await hashPassword(password, email, authHash);
  const pairs: [string, string][] = [["email", email], ["password", sent]];
  if (ticket) pairs.push(["inviteTicket", ticket]);
  const reply = await fetchUrl(URLS.authRegister(serverIp) + query(pairs));
  const description = elementText(reply.body, "Description");
  if (description !== null) return { success: false, error: description };
  if (isErrorReply(reply)) return { success: false, error: unreadableReplyText(reply) };
  return { success: true };
}

export async function registerOnServer(
  serverIp: string,
  email: string,
  password: string,
  ticket: string | undefined,
  modernAuth: unknown,
  authHash: unknown,
): Promise<RegistrationResult> {
  try {
    return modernAuth
      ? await modernRegister(serverIp, email, password, ticket, authHash)
      : await legacyRegister(serverIp, email, password, ticket, authHash);
  } catch (e) {
    return { success: false, error: errorText(e) };
  }
}

export async function recoverPassword(serverIp: string, email: string): Promise<RecoveryResult> {
  let reply: UrlFetchResult;
  try {
    reply = await fetchUrl(URLS.recoveryPassword(serverIp), {
      method: "POST",
      contentType: "application/x-www-form-urlencoded",
      body: "email=" + encodeURIComponent(email),
    });
  } catch (e) {
    return { success: false, message: errorText(e) };
  }
  // The server's known answers decide first, whatever the status; only then
  // is an error page a failure.
  const upper = reply.body.toUpperCase();
  if (upper.includes("INVALID")) return { success: true, message: "If an account exists with that email, a recovery link has been sent." };
  if (upper.includes("ALREADY SENT")) return { success: true, message: "A recovery link has already been sent. Please check your spam folder." };
  if (upper.includes("SENT TO")) return { success: true, message: "A password reset link has been sent to your email." };
  if (isErrorReply(reply)) return { success: false, message: unreadableReplyText(reply) };
  return { success: true, message: readableText(reply.body) };
}
