import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import {
  hashPassword,
  isCloudStoragePath,
  isValidEmail,
  loginToServer,
  maskEmail,
  recoverPassword,
  registerOnServer,
} from "./auth";

const sha1 = (t: string) => createHash("sha1").update(t, "utf8").digest("hex");
const sha256 = (t: string) => createHash("sha256").update(t, "utf8").digest("hex");
const md5 = (t: string) => createHash("md5").update(t, "utf8").digest("hex");

const BASE = "http://127.0.0.1:9/game/Engine.svc";
// A server's error page as a web server writes it.
const ERROR_PAGE_500 = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>500 - Error</title>
<style>body { font-family: sans-serif; } h1 { color: #c00; }</style>
<script>window.dataLayer = [];</script></head>
<body><h1>Internal Server Error</h1>
<p>The server could not sign you in right now.</p><!-- request 7f3a --></body></html>`;

/** A bridge whose fetch_url answers from `reply` and whose MD5 is the real digest. */
function server(reply: (args: Record<string, any>) => { status: number; body: string } | Error | string): FakeBridge {
  const bridge = installFakeBridge();
  bridge.script("hash_string_md5", ({ input }) => md5(input));
  bridge.script("fetch_url", (args) => {
    const r = reply(args);
    if (typeof r === "string" || r instanceof Error) throw r;
    return r;
  });
  return bridge;
}

describe("hashPassword", () => {
  const email = "Erin@Example.org";
  const pw = "pässword 1";
  it.each([
    ["1.0", pw],
    ["true", pw],
    ["1.1", md5(pw)],
    ["1.2", sha1(pw)],
    ["false", sha1(pw)],
    [undefined, sha1(pw)],
    ["9.9", sha1(pw)],
    [true, sha1(pw)],
    ["1.3", sha256(pw)],
    ["2.0", md5(email + pw)],
    ["2.1", sha1(email + pw)],
    ["2.2", sha256(email + pw)],
  ])("authHash %j", async (authHash, want) => {
    server(() => "unused");
    expect(await hashPassword(pw, email, authHash)).toBe(want);
  });
});

describe("modern sign-in", () => {
  it("posts e-mail, transformed password and upgrade as JSON and reads keys in any case", async () => {
    const bridge = server(() => ({ status: 200, body: '{"Token":"tok-1","userID":42}' }));
    const r = await loginToServer(BASE, "e@x.io", "pw", true, "2.1");
    expect(r).toEqual({ success: true, token: "tok-1", userId: "42" });
    const [call] = bridge.callsOf("fetch_url");
    expect(call).toEqual({ url: BASE + "/User/modernAuth", method: "POST", contentType: "application/json", body: expect.any(String) });
    expect(Object.keys(JSON.parse(call.body as string))).toEqual(["email", "password", "upgrade"]);
    expect(JSON.parse(call.body as string)).toEqual({ email: "e@x.io", password: sha1("e@x.iopw"), upgrade: true });
  });

  it("sends the password as typed when the server names no transformation", async () => {
    const bridge = server(() => ({ status: 200, body: '{"token":"t"}' }));
    expect(await loginToServer(BASE, "e@x.io", "plain pw", 1, undefined)).toEqual({ success: true, token: "t", userId: "0" });
    expect(JSON.parse(bridge.callsOf("fetch_url")[0].body as string).password).toBe("plain pw");
  });

  it.each([
    ["an Error key in any case, whatever the status", 200, '{"ERROR":"Wrong password"}', { success: false, error: "Wrong password" }],
    ["the first matching key in the reply's order", 500, '{"eRRor":"first","error":"second"}', { success: false, error: "first" }],
    ["an empty error is no error; no token is a protocol success", 200, '{"error":"","userId":null}', { success: true, token: "", userId: "0" }],
    ["a body that is not JSON", 200, "Service closed for the night", { success: false, error: "Service closed for the night" }],
    ["an error page in HTML: its text without markup", 500, ERROR_PAGE_500, { success: false, error: "Internal Server Error The server could not sign you in right now." }],
    ["an error page in plain text", 502, "Bad gateway", { success: false, error: "Bad gateway" }],
    ["an empty body", 503, "", { success: false, error: "HTTP 503" }],
    ["a JSON null", 200, "null", { success: false, error: "Authentication failed" }],
    ["a JSON list", 200, "[1,2]", { success: true, token: "", userId: "0" }],
  ])("%s", async (_name, status, body, want) => {
    server(() => ({ status, body }));
    expect(await loginToServer(BASE, "e@x.io", "pw", true, "1.0")).toEqual(want);
  });

  it("a request that fails gives the native text", async () => {
    server(() => "Failed to connect to 127.0.0.1 port 9");
    expect(await loginToServer(BASE, "e@x.io", "pw", true, "1.0")).toEqual({ success: false, error: "Failed to connect to 127.0.0.1 port 9" });
  });
});

describe("legacy sign-in", () => {
  it("asks with the query encoded as URI components and the SHA-1 of the password by default", async () => {
    const bridge = server(() => ({ status: 200, body: "<LoginStatusVO><UserId>77</UserId><LoginToken>abc=</LoginToken><Description/></LoginStatusVO>" }));
    const r = await loginToServer(BASE, "a+b@x.io", "p&w d", false, undefined);
    expect(r).toEqual({ success: true, token: "abc=", userId: "77" });
    expect(bridge.callsOf("fetch_url")).toEqual([
      { url: `${BASE}/User/authenticateUser?email=a%2Bb%40x.io&password=${sha1("p&w d")}` },
    ]);
  });

  it.each([
    [
      "user id 0 fails with the description",
      "<LoginStatusVO><UserId>0</UserId><LoginToken>t</LoginToken><Description>Invalid e-mail or password</Description></LoginStatusVO>",
      { success: false, error: "Invalid e-mail or password" },
    ],
    ["user id 0 without a description", "<LoginStatusVO><UserId>0</UserId><LoginToken>t</LoginToken></LoginStatusVO>", { success: false, error: "Authentication failed" }],
    [
      "a ban wins over a token",
      "<LoginStatusVO><UserId>5</UserId><LoginToken>t</LoginToken><Ban><Reason>Cheating</Reason><Expires>2031-01-01</Expires></Ban></LoginStatusVO>",
      { success: false, error: "Cheating", banned: { reason: "Cheating", expires: "2031-01-01" } },
    ],
    [
      "the end is the first Expires after the Ban tag",
      '<LoginStatusVO><Ban xmlns="">\n<Reason>Abuse</Reason>\n</Ban><Expires>too late</Expires></LoginStatusVO>',
      { success: false, error: "Abuse", banned: { reason: "Abuse", expires: "too late" } },
    ],
    ["only a reason after the Ban tag counts; no end is permanent", "<Reason>old</Reason><Ban><Reason>new</Reason></Ban>", { success: false, error: "new", banned: { reason: "new", expires: "Permanent" } }],
    ["an element split over lines is not read", "<UserId>\n5</UserId><LoginToken>t</LoginToken>", { success: false, error: "Authentication failed" }],
    ["an error page", "<html><body>Not Found</body></html>", { success: false, error: "Authentication failed" }],
  ])("%s", async (_name, body, want) => {
    server(() => ({ status: 200, body }));
    expect(await loginToServer(BASE, "e@x.io", "pw", false, "1.0")).toEqual(want);
  });

  it("an MD5 that cannot be computed is a failure with its text", async () => {
    const bridge = server(() => ({ status: 200, body: "" }));
    bridge.refuse("hash_string_md5", "hash_string_md5 is not available yet");
    expect(await loginToServer(BASE, "e@x.io", "pw", false, "1.1")).toEqual({ success: false, error: "hash_string_md5 is not available yet" });
    expect(bridge.callsOf("fetch_url")).toEqual([]);
  });
});

describe("registration", () => {
  it("modern: posts e-mail, password and ticket (null without one)", async () => {
    const bridge = server(() => ({ status: 200, body: '{"message":"ok"}' }));
    expect(await registerOnServer(BASE, "e@x.io", "pw", undefined, true, "1.2")).toEqual({ success: true });
    expect(await registerOnServer(BASE, "e@x.io", "pw", "T-1", true, undefined)).toEqual({ success: true });
    const [a, b] = bridge.callsOf("fetch_url");
    expect(a).toMatchObject({ url: BASE + "/User/modernRegister", method: "POST", contentType: "application/json" });
    expect(JSON.parse(a.body as string)).toEqual({ email: "e@x.io", password: sha1("pw"), ticket: null });
    expect(Object.keys(JSON.parse(b.body as string))).toEqual(["email", "password", "ticket"]);
    expect(JSON.parse(b.body as string)).toEqual({ email: "e@x.io", password: "pw", ticket: "T-1" });
  });

  it.each([
    ["error", 200, '{"error":"Email taken"}', { success: false, error: "Email taken" }],
    ["Error when error is empty", 200, '{"error":"","Error":"Ticket invalid"}', { success: false, error: "Ticket invalid" }],
    ["ERROR is not looked at", 200, '{"ERROR":"ignored"}', { success: true }],
    ["an error text on an error status", 409, '{"error":"Email taken"}', { success: false, error: "Email taken" }],
    ["an error page in JSON", 500, "{}", { success: false, error: "HTTP 500" }],
    ["an error page in HTML", 502, "<html>Bad gateway</html>", { success: false, error: "Bad gateway" }],
    ["a page that is not JSON on success, without its markup", 200, "<p>Account <b>created</b></p>", { success: false, error: "Account created" }],
    ["a success body that is not JSON", 200, "created", { success: false, error: "created" }],
    ["a JSON null", 200, "null", { success: false, error: "Registration failed." }],
  ])("modern reply with %s", async (_name, status, body, want) => {
    server(() => ({ status, body }));
    expect(await registerOnServer(BASE, "e@x.io", "pw", undefined, true, "1.0")).toEqual(want);
  });

  it("legacy: a query with the ticket only when one is given", async () => {
    const bridge = server(() => ({ status: 200, body: "<UserId>9</UserId>" }));
    await registerOnServer(BASE, "e@x.io", "pw", "A&B", false, "2.1");
    await registerOnServer(BASE, "e@x.io", "pw", undefined, false, "1.0");
    expect(bridge.callsOf("fetch_url").map((c) => c.url)).toEqual([
      `${BASE}/User/createUser?email=e%40x.io&password=${sha1("e@x.iopw")}&inviteTicket=A%26B`,
      `${BASE}/User/createUser?email=e%40x.io&password=pw`,
    ]);
  });

  it.each([
    ["a description", 200, "<Description>Email already registered</Description>", { success: false, error: "Email already registered" }],
    ["an error page", 500, "<html><body>Internal Server Error</body></html>", { success: false, error: "HTTP 500: Internal Server Error" }],
    ["an empty error page", 503, "", { success: false, error: "HTTP 503" }],
    ["anything else", 200, "", { success: true }],
  ])("legacy reply with %s", async (_name, status, body, want) => {
    server(() => ({ status, body }));
    expect(await registerOnServer(BASE, "e@x.io", "pw", undefined, false, "1.0")).toEqual(want);
  });
});

describe("recovery", () => {
  it("posts the address form-encoded", async () => {
    const bridge = server(() => ({ status: 200, body: "Email sent to e+1@x.io" }));
    expect(await recoverPassword(BASE, "e+1@x.io")).toEqual({ success: true, message: "A password reset link has been sent to your email." });
    expect(bridge.callsOf("fetch_url")).toEqual([
      { url: BASE + "/RecoveryPassword/forgotPassword", method: "POST", contentType: "application/x-www-form-urlencoded", body: "email=e%2B1%40x.io" },
    ]);
  });

  it.each([
    ["Invalid email", { success: true, message: "If an account exists with that email, a recovery link has been sent." }],
    ["Link already sent; invalid later", { success: true, message: "If an account exists with that email, a recovery link has been sent." }],
    ["Link already SENT", { success: true, message: "A recovery link has already been sent. Please check your spam folder." }],
    ["Check your inbox", { success: true, message: "Check your inbox" }],
    ["<html><body><p>Check   your\n<b>inbox</b></p></body></html>", { success: true, message: "Check your inbox" }],
  ])("answer %j", async (body, want) => {
    server(() => ({ status: 200, body }));
    expect(await recoverPassword(BASE, "e@x.io")).toEqual(want);
  });

  it.each([
    [404, "Invalid email", { success: true, message: "If an account exists with that email, a recovery link has been sent." }],
    [429, "Link already sent", { success: true, message: "A recovery link has already been sent. Please check your spam folder." }],
    [500, "<html><body>Mail sent to you</body></html>", { success: true, message: "A password reset link has been sent to your email." }],
    [404, "<html><body><h1>Not Found</h1></body></html>", { success: false, message: "HTTP 404: Not Found" }],
    [503, "", { success: false, message: "HTTP 503" }],
  ])("an answer with status %i: the known texts first, then the status", async (status, body, want) => {
    server(() => ({ status, body }));
    expect(await recoverPassword(BASE, "e@x.io")).toEqual(want);
  });

  it("a failed request is a failure", async () => {
    server(() => "Timeout was reached");
    expect(await recoverPassword(BASE, "e@x.io")).toEqual({ success: false, message: "Timeout was reached" });
  });
});

// The same four error pages through every dialect: where a reply that is not
// readable is already a failure its text is what the page says (or the status
// when it says nothing); only where the page would otherwise pass for a
// success does the status lead the text.
describe("error pages, per dialect", () => {
  const PLAIN = "Bad Gateway";
  const PAGE_TEXT = "Internal Server Error The server could not sign you in right now.";
  const JSON_ERROR = '{"error":"Email already registered"}';
  type Op = "sign-in" | "registration";
  const attempt = (op: Op, modern: boolean) =>
    op === "sign-in" ? loginToServer(BASE, "e@x.io", "pw", modern, "1.0") : registerOnServer(BASE, "e@x.io", "pw", undefined, modern, "1.0");

  it.each<[Op, string, number, string, object]>([
    ["sign-in", "a plain-text error body", 502, PLAIN, { success: false, error: "Bad Gateway" }],
    ["sign-in", "an HTML error page", 500, ERROR_PAGE_500, { success: false, error: PAGE_TEXT }],
    ["sign-in", "an empty body", 503, "", { success: false, error: "HTTP 503" }],
    ["sign-in", "a page with no words", 502, "<html><head><script>boot()</script></head><body> </body></html>", { success: false, error: "HTTP 502" }],
    ["sign-in", "a JSON body with an error", 400, JSON_ERROR, { success: false, error: "Email already registered" }],
    ["registration", "a plain-text error body", 502, PLAIN, { success: false, error: "Bad Gateway" }],
    ["registration", "an HTML error page", 500, ERROR_PAGE_500, { success: false, error: PAGE_TEXT }],
    ["registration", "an empty body", 503, "", { success: false, error: "HTTP 503" }],
    ["registration", "a JSON body with an error", 400, JSON_ERROR, { success: false, error: "Email already registered" }],
  ])("modern %s: %s (status %i)", async (op, _name, status, body, want) => {
    server(() => ({ status, body }));
    expect(await attempt(op, true)).toEqual(want);
  });

  it.each<[Op, string, number, string, object]>([
    ["sign-in", "a plain-text error body", 502, PLAIN, { success: false, error: "Authentication failed" }],
    ["sign-in", "an HTML error page", 500, ERROR_PAGE_500, { success: false, error: "Authentication failed" }],
    ["sign-in", "an empty body", 503, "", { success: false, error: "Authentication failed" }],
    ["sign-in", "a JSON body with an error", 400, JSON_ERROR, { success: false, error: "Authentication failed" }],
    ["registration", "a plain-text error body", 502, PLAIN, { success: false, error: "HTTP 502: Bad Gateway" }],
    ["registration", "an HTML error page", 500, ERROR_PAGE_500, { success: false, error: `HTTP 500: ${PAGE_TEXT}` }],
    ["registration", "an empty body", 503, "", { success: false, error: "HTTP 503" }],
    ["registration", "a JSON body with an error", 400, JSON_ERROR, { success: false, error: `HTTP 400: ${JSON_ERROR}` }],
  ])("legacy %s: %s (status %i)", async (op, _name, status, body, want) => {
    server(() => ({ status, body }));
    expect(await attempt(op, false)).toEqual(want);
  });

  it.each<[string, number, string, object]>([
    ["a plain-text error body", 502, PLAIN, { success: false, message: "HTTP 502: Bad Gateway" }],
    ["an HTML error page", 500, ERROR_PAGE_500, { success: false, message: `HTTP 500: ${PAGE_TEXT}` }],
    ["an empty body", 503, "", { success: false, message: "HTTP 503" }],
    ["a JSON body with an error", 400, JSON_ERROR, { success: false, message: `HTTP 400: ${JSON_ERROR}` }],
  ])("recovery: %s (status %i)", async (_name, status, body, want) => {
    server(() => ({ status, body }));
    expect(await recoverPassword(BASE, "e@x.io")).toEqual(want);
  });
});

describe("text helpers", () => {
  it.each([
    ["", "EMAIL IS HIDDEN"],
    ["no-at-sign", "EMAIL IS HIDDEN"],
    ["ab@x.io", "**@x.io"],
    ["a@x.io", "*@x.io"],
    ["erina@x.io", "e***a@x.io"],
    ["abc@x.io@rest", "a*c@x.io"],
  ])("maskEmail(%j) = %j", (text, want) => expect(maskEmail(text)).toBe(want));

  it.each([
    ["e@x.io", true],
    ["e@x", false],
    ["e @x.io", false],
    ["e@@x.io", false],
    ["@x.io", false],
  ])("isValidEmail(%j) = %j", (text, want) => expect(isValidEmail(text)).toBe(want));

  it.each([
    ["C:\\Users\\me\\OneDrive\\Games", true],
    ["/home/me/Google Drive/world", true],
    ["/home/me/GOOGLEDRIVE/world", true],
    ["/mnt/Dropbox/x", true],
    ["/Users/me/iCloud Drive/x", true],
    ["/games/world", false],
  ])("isCloudStoragePath(%j) = %j", (path, want) => expect(isCloudStoragePath(path)).toBe(want));
});
