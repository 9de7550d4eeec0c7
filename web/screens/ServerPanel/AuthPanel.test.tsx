import { createHash } from "node:crypto";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ServerEntry, ServerInformation } from "../../lib/types";
import { showSignInCardError } from "../../state/signInCard";
import { useAppStore } from "../../stores/appStore";
import { useCredentialStore } from "../../stores/credentialStore";
import { useServerStore } from "../../stores/serverStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { resetAllStores } from "../../test/stores";
import { AuthPanel, CLOUD_FOLDER_REFUSED, type AuthPanelProps } from "./AuthPanel";
import { MESSAGE_EXIT_MS, MESSAGE_SHOW_MS } from "./FloatingMessage";

const play = vi.hoisted(() => ({ startPlay: vi.fn(), preparing: false }));
vi.mock("./gameSide", () => ({ startPlay: play.startPlay, usePlayPreparing: () => play.preparing, useGameFiles: () => ({}) }));

const sha1 = (t: string) => createHash("sha1").update(t).digest("hex");
const A: ServerEntry = { id: "a", name: "Alpha", ip: "http://a.test/Engine.svc", category: "Race", ping: 1 };
const B: ServerEntry = { id: "b", name: "Bravo", ip: "http://b.test", category: "Race", ping: 1 };

let bridge: FakeBridge;
/** What the server answers, by path after its base; details by base. */
let details: Map<string, ServerInformation | null>;
let routes: Map<string, (args: Record<string, any>) => { status: number; body: string } | Promise<{ status: number; body: string }>>;
let secrets: Map<string, string>;

const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
};
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const error = () => screen.queryByTestId("floating-error");
const notice = () => screen.queryByTestId("floating-notice");
const mainButton = () => screen.getByTestId("auth-form").querySelector(".auth-buttons > button") as HTMLButtonElement;
const urls = () => bridge.callsOf("fetch_url").map((c) => c.url as string);
/** Submits and waits until the attempt is over (digests run outside the fake clock). */
const signIn = async () => {
  fireEvent.submit(screen.getByTestId("auth-form"));
  await vi.waitFor(async () => {
    await settle();
    expect(screen.getByTestId("auth-form").querySelector(".btn-spinner")).toBeNull();
  });
};

beforeEach(() => {
  vi.useFakeTimers();
  resetAllStores();
  play.startPlay.mockReset();
  bridge = installFakeBridge();
  // Plain passwords unless a test asks for a digest (digests resolve outside the fake clock).
  details = new Map([[A.ip, { modernAuthSupport: true, authHash: "1.0" }], [B.ip, {}]]);
  routes = new Map();
  secrets = new Map();
  bridge.script("fetch_url", (args) => {
    const url = args.url as string;
    const info = url.match(/^(.*)\/GetServerInformation$/);
    if (info) {
      const d = details.get(info[1]);
      return d ? { status: 200, body: JSON.stringify(d) } : { status: 503, body: "" };
    }
    const route = [...routes.entries()].find(([path]) => url.includes(path));
    return route ? route[1](args) : { status: 404, body: "" };
  });
  bridge.script("store_server_password", ({ serverId, password }) => {
    secrets.set(serverId, password);
    return null;
  });
  bridge.script("read_server_password", ({ serverId }) => secrets.get(serverId) ?? null);
  bridge.answer("plugin:shell|open", null);
  useSettingsStore.getState().setSettings({ installationDirectory: "/games/world" });
  useServerStore.getState().selectServer(A);
});

function renderPanel(props: Partial<AuthPanelProps> = {}) {
  const all: AuthPanelProps = { needsGameFiles: false, isDownloading: false, onDownloadGame: () => {}, canDownload: true, displayedServerId: "a", ...props };
  const view = render(
    <div style={{ position: "relative" }}>
      <AuthPanel {...all} />
    </div>,
  );
  return { ...view, update: (p: Partial<AuthPanelProps>) => view.rerender(<div style={{ position: "relative" }}><AuthPanel {...all} {...p} /></div>) };
}

describe("signing in", () => {
  it("modern: signs in with the server's transformation, remembers the sign-in and offers PLAY", async () => {
    details.set(A.ip, { modernAuthSupport: true, authHash: "2.1" });
    routes.set("/User/modernAuth", () => ({ status: 200, body: '{"token":"tok-a","userId":""}' }));
    renderPanel();
    await settle();
    type("Email", "erin@x.io");
    type("Password", "hunter22");
    await signIn();
    expect(useAppStore.getState()).toMatchObject({ isLoggedIn: true, userEmail: "erin@x.io", loginToken: "tok-a", userId: "0" });
    const login = bridge.callsOf("fetch_url").find((c) => (c.url as string).endsWith("/User/modernAuth"))!;
    expect(JSON.parse(login.body as string)).toEqual({ email: "erin@x.io", password: sha1("erin@x.iohunter22"), upgrade: true });
    expect(secrets.get("a")).toBe("hunter22");
    expect(useCredentialStore.getState().credentials).toEqual({ a: { email: "erin@x.io" } });
    expect(field("Email").disabled).toBe(true);
    expect(field("Password").disabled).toBe(true);
    expect(mainButton().textContent).toBe("PLAY");
    fireEvent.click(mainButton());
    expect(play.startPlay).toHaveBeenCalledTimes(1);
  });

  it("asks for the details anew at each attempt; without them it speaks the legacy dialect with SHA-1", async () => {
    details.set(A.ip, null);
    routes.set("/User/authenticateUser", () => ({ status: 200, body: "<LoginStatusVO><UserId>0</UserId><Description>Bad login</Description></LoginStatusVO>" }));
    renderPanel();
    await settle();
    type("Email", "erin@x.io");
    for (const pw of ["one", "two"]) {
      type("Password", pw);
      await signIn();
    }
    expect(urls()).toEqual([
      `${A.ip}/GetServerInformation`,
      `${A.ip}/User/authenticateUser?email=erin%40x.io&password=${sha1("one")}`,
      `${A.ip}/GetServerInformation`,
      `${A.ip}/User/authenticateUser?email=erin%40x.io&password=${sha1("two")}`,
    ]);
    expect(useAppStore.getState().isLoggedIn).toBe(false);
    expect(error()!.textContent).toBe("Bad login");
    expect(field("Password").value).toBe("");
    expect(field("Email").value).toBe("erin@x.io");
  });

  it.each([
    ["a ban", "<Ban><Reason>Cheating</Reason></Ban>", false, "Account banned: Cheating (expires: Permanent)"],
    ["a protocol success without a token", '{"userId":5}', true, "Authentication failed."],
    ["an error key", '{"Error":"Wrong password"}', true, "Wrong password"],
  ])("%s shows its text and empties the password", async (_name, body, modern, text) => {
    details.set(A.ip, { modernAuthSupport: modern, authHash: "1.0" });
    routes.set(modern ? "/User/modernAuth" : "/User/authenticateUser", () => ({ status: 200, body }));
    renderPanel();
    await settle();
    type("Email", "erin@x.io");
    type("Password", "pw");
    await signIn();
    expect(error()!.textContent).toBe(text);
    expect(field("Password").value).toBe("");
    expect(useAppStore.getState().isLoggedIn).toBe(false);
    expect(secrets.size).toBe(0);
  });

  it("a server's HTML error page shows as its words, not its source", async () => {
    const page = `<!DOCTYPE html><html><head><title>Error</title><style>${"h1{color:red}".repeat(200)}</style></head>
      <body><h1>Internal Server Error</h1><p>${"Something went wrong on our side. ".repeat(40)}</p></body></html>`;
    routes.set("/User/modernAuth", () => ({ status: 500, body: page }));
    renderPanel();
    await settle();
    type("Email", "erin@x.io");
    type("Password", "pw");
    await signIn();
    const text = error()!.textContent!;
    expect(text).toMatch(/^Internal Server Error Something went wrong on our side\. /);
    expect(text).not.toMatch(/[<>{}]/);
    expect(text.length).toBeLessThan(200);
    expect(field("Password").value).toBe("");
    expect(useAppStore.getState().isLoggedIn).toBe(false);
  });

  it.each([
    ["no server", null, "erin@x.io", "pw", "Please select a server first."],
    ["an invalid address", A, "erin@", "pw", "Invalid email address."],
    ["no password", A, "erin@x.io", "", "Password is required."],
  ])("with %s it says so and sends nothing", async (_name, server, email, pw, text) => {
    useServerStore.getState().selectServer(server);
    renderPanel();
    await settle();
    type("Email", email);
    type("Password", pw);
    fireEvent.submit(screen.getByTestId("auth-form"));
    await settle();
    expect(error()!.textContent).toBe(text);
    expect(urls()).toEqual([]);
  });

  // Pressed as the user does, so the form's own checks (or the engine's) run first.
  it.each(["a b@c.d", "a@@b.c", "erin@"])("SIGN IN with %j shows the page's own text and sends nothing", async (email) => {
    renderPanel();
    await settle();
    type("Email", email);
    type("Password", "pw");
    fireEvent.click(mainButton());
    await settle();
    expect(error()?.textContent).toBe("Invalid email address.");
    expect(urls()).toEqual([]);
  });

  it("drops the answer when the selected server changed meanwhile: no sign-in, nothing saved", async () => {
    let answer!: (r: { status: number; body: string }) => void;
    routes.set("/User/modernAuth", () => new Promise((r) => (answer = r)));
    renderPanel();
    await settle();
    type("Email", "erin@x.io");
    type("Password", "pw");
    fireEvent.submit(screen.getByTestId("auth-form"));
    await settle();
    expect(mainButton().disabled).toBe(true);
    fireEvent.submit(screen.getByTestId("auth-form"));
    await settle();
    expect(urls().filter((u) => u.endsWith("/User/modernAuth"))).toHaveLength(1);
    act(() => useServerStore.getState().selectServer(B));
    answer({ status: 200, body: '{"token":"tok-a","userId":"9"}' });
    await settle();
    expect(useAppStore.getState().isLoggedIn).toBe(false);
    expect(secrets.size).toBe(0);
    expect(useCredentialStore.getState().credentials).toEqual({});
    expect(mainButton().disabled).toBe(false);
    expect(error()).toBeNull();
  });

  it("Sign out only clears the sign-in state, and is refused while a game runs", async () => {
    act(() => useAppStore.getState().setAuth("erin@x.io", "tok", "9"));
    renderPanel();
    await settle();
    act(() => useAppStore.getState().setGameStatus("running"));
    expect((screen.getByLabelText("Sign out") as HTMLButtonElement).disabled).toBe(true);
    expect(mainButton().textContent).toBe("GAME RUNNING");
    expect(mainButton().disabled).toBe(true);
    act(() => useAppStore.getState().setGameStatus("launching"));
    expect(mainButton().textContent).toBe("LAUNCHING...");
    act(() => useAppStore.getState().setGameStatus("idle"));
    fireEvent.click(screen.getByLabelText("Sign out"));
    expect(useAppStore.getState()).toMatchObject({ isLoggedIn: false, loginToken: "", userId: "" });
    expect(bridge.commandNames().filter((c) => c === "fetch_url")).toEqual([]);
  });
});

describe("saved sign-ins", () => {
  it("fills both fields for the shown server, empties them for one without, and drops a late answer", async () => {
    secrets.set("a", "pw-a");
    useCredentialStore.setState({ credentials: { a: { email: "erin@x.io" }, b: { email: "bo@x.io" } } });
    const view = renderPanel();
    await settle();
    expect([field("Email").value, field("Password").value]).toEqual(["erin@x.io", "pw-a"]);
    const gate = bridge.hold("read_server_password");
    view.update({ displayedServerId: "b" });
    view.update({ displayedServerId: "c" });
    await settle();
    expect([field("Email").value, field("Password").value]).toEqual(["", ""]);
    gate.resolve("pw-b");
    await settle();
    expect([field("Email").value, field("Password").value]).toEqual(["", ""]);
  });

  it("streaming mode shows the address masked and read-only", async () => {
    useSettingsStore.getState().setSettings({ streamingSupport: true });
    useCredentialStore.setState({ credentials: { a: { email: "erina@x.io" } } });
    const view = renderPanel();
    await settle();
    expect(field("Email").value).toBe("e***a@x.io");
    expect(field("Email").readOnly).toBe(true);
    view.update({ displayedServerId: "none" });
    await settle();
    expect(field("Email").value).toBe("EMAIL IS HIDDEN");
    type("Email", "typed@x.io");
    expect(field("Email").value).toBe("EMAIL IS HIDDEN");
  });
});

describe("recovery and registration", () => {
  it("sends the recovery request and shows the answer as a notice; Sending... meanwhile", async () => {
    let answer!: (r: { status: number; body: string }) => void;
    routes.set("/RecoveryPassword/forgotPassword", () => new Promise((r) => (answer = r)));
    renderPanel();
    await settle();
    type("Email", "erin@x.io");
    fireEvent.click(screen.getByText("Forgot Password?"));
    await settle();
    expect((screen.getByText("Sending...") as HTMLButtonElement).disabled).toBe(true);
    answer({ status: 200, body: "Invalid email" });
    await settle();
    await advance(40);
    expect(notice()!.textContent).toBe("If an account exists with that email, a recovery link has been sent.");
    expect(notice()!.dataset.visible).toBe("true");
    const post = bridge.callsOf("fetch_url").find((c) => (c.url as string).endsWith("/forgotPassword"))!;
    expect(post).toMatchObject({ method: "POST", contentType: "application/x-www-form-urlencoded", body: "email=erin%40x.io" });
  });

  it("recovery: an error page is an error, a bad address is refused, a web page is opened instead", async () => {
    routes.set("/RecoveryPassword/forgotPassword", () => ({ status: 500, body: "<html>oops</html>" }));
    renderPanel();
    await settle();
    fireEvent.click(screen.getByText("Forgot Password?"));
    await settle();
    expect(error()!.textContent).toBe("Enter a valid email to recover your password.");
    type("Email", "erin@x.io");
    fireEvent.click(screen.getByText("Forgot Password?"));
    await settle();
    expect(error()!.textContent).toBe("HTTP 500: oops");
    expect(notice()).toBeNull();
    act(() => useServerStore.getState().setServerDetails({ webRecoveryUrl: "  https://alpha.test/reset  " }));
    fireEvent.click(screen.getByText("Forgot Password?"));
    await settle();
    expect(bridge.callsOf("plugin:shell|open")).toEqual([{ path: "https://alpha.test/reset" }]);
    expect(urls().filter((u) => u.endsWith("/forgotPassword"))).toHaveLength(1);
  });

  it("Register opens the server's sign-up page when it has one, else the registration page", async () => {
    renderPanel();
    await settle();
    fireEvent.click(screen.getByLabelText("Register"));
    expect(useAppStore.getState().currentPage).toBe("register");
    act(() => useServerStore.getState().setServerDetails({ webSignupUrl: "https://alpha.test/join" }));
    act(() => useAppStore.getState().setPage("main"));
    fireEvent.click(screen.getByLabelText("Register"));
    expect(useAppStore.getState().currentPage).toBe("main");
    expect(bridge.callsOf("plugin:shell|open")).toEqual([{ path: "https://alpha.test/join" }]);
  });
});

describe("the main button", () => {
  it("without a folder: Select Directory stores the chosen folder and refuses a cloud folder", async () => {
    useSettingsStore.getState().setSettings({ installationDirectory: "" });
    renderPanel();
    await settle();
    bridge.answer("plugin:dialog|open", "/home/erin/Google Drive/World");
    fireEvent.click(mainButton());
    await settle();
    expect(error()!.textContent).toBe(CLOUD_FOLDER_REFUSED);
    expect(useSettingsStore.getState().settings.installationDirectory).toBe("");
    bridge.answer("plugin:dialog|open", "/games/world");
    fireEvent.click(mainButton());
    await settle();
    expect(useSettingsStore.getState().settings.installationDirectory).toBe("/games/world");
    expect(mainButton().textContent).toBe("SIGN IN");
  });

  it("without the game: Download Game, enabled only with a CDN, while not downloading or checking", async () => {
    const onDownloadGame = vi.fn();
    const view = renderPanel({ needsGameFiles: true, onDownloadGame });
    await settle();
    expect(mainButton().textContent).toBe("Download Game");
    fireEvent.click(mainButton());
    expect(onDownloadGame).toHaveBeenCalledTimes(1);
    view.update({ needsGameFiles: true, onDownloadGame, isDownloading: true });
    expect(mainButton().textContent).toBe("Downloading...");
    expect(mainButton().disabled).toBe(true);
    view.update({ needsGameFiles: true, onDownloadGame, canDownload: false });
    expect(mainButton().disabled).toBe(true);
    view.update({ needsGameFiles: true, onDownloadGame });
    act(() => useAppStore.getState().setAutoVerifying(true));
    expect(mainButton().disabled).toBe(true);
  });

  it("PLAY needs the game files, a folder and no check running", async () => {
    act(() => useAppStore.getState().setAuth("erin@x.io", "tok", "9"));
    const view = renderPanel();
    await settle();
    expect(mainButton().disabled).toBe(false);
    view.update({ needsGameFiles: true });
    expect(mainButton().textContent).toBe("PLAY");
    expect(mainButton().disabled).toBe(true);
    view.update({ needsGameFiles: false });
    act(() => useAppStore.getState().setAutoVerifying(true));
    expect(mainButton().disabled).toBe(true);
    act(() => useAppStore.getState().setAutoVerifying(false));
    expect(mainButton().disabled).toBe(false);
    // A run being prepared: a second PLAY is refused.
    play.preparing = true;
    view.update({});
    expect(mainButton().disabled).toBe(true);
    play.preparing = false;
  });

  it("SIGN IN is disabled without a server and while files are checked", async () => {
    renderPanel();
    await settle();
    expect(mainButton().disabled).toBe(false);
    act(() => useAppStore.getState().setAutoVerifying(true));
    expect(mainButton().disabled).toBe(true);
    act(() => useAppStore.getState().setAutoVerifying(false));
    act(() => useServerStore.getState().selectServer(null));
    expect(mainButton().disabled).toBe(true);
  });
});

describe("floating messages", () => {
  it("rise two frames after the text is set, hide after 15 s and drop the text 300 ms later", async () => {
    renderPanel();
    await settle();
    act(() => showSignInCardError("The game crashed."));
    expect(error()!.dataset.visible).toBe("false");
    await advance(40);
    expect(error()!.dataset.visible).toBe("true");
    await advance(MESSAGE_SHOW_MS - 1000);
    act(() => showSignInCardError("The game crashed."));
    await advance(1000);
    expect(error()!.dataset.visible).toBe("true");
    await advance(MESSAGE_SHOW_MS - 1000);
    expect(error()!.dataset.visible).toBe("false");
    expect(error()!.textContent).toBe("The game crashed.");
    await advance(MESSAGE_EXIT_MS);
    expect(error()).toBeNull();
  });

  it("a new attempt hides the old error at once", async () => {
    renderPanel();
    await settle();
    act(() => showSignInCardError("old"));
    await advance(40);
    type("Email", "bad");
    let answer!: (r: { status: number; body: string }) => void;
    type("Email", "erin@x.io");
    type("Password", "pw");
    routes.set("/User/modernAuth", () => new Promise((r) => (answer = r)));
    fireEvent.submit(screen.getByTestId("auth-form"));
    await settle();
    expect(error()!.dataset.visible).toBe("false");
    answer({ status: 200, body: "{}" });
  });
});
