import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ServerEntry } from "../../lib/types";
import { useAppStore } from "../../stores/appStore";
import { useServerStore } from "../../stores/serverStore";
import { installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { resetAllStores } from "../../test/stores";
import { MESSAGE_EXIT_MS, MESSAGE_SHOW_MS } from "../ServerPanel/FloatingMessage";
import { RegisterPage } from "./RegisterPage";

const S: ServerEntry = { id: "calvenry", name: "Calvenry Club", ip: "http://c.test/Engine.svc", category: "Race" };

let bridge: FakeBridge;
let register: (args: Record<string, any>) => { status: number; body: string };

const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
};
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const error = () => screen.queryByTestId("floating-error");
// As the user submits: the Register button, so the form's own checks (or the engine's) run first.
const submit = async () => {
  fireEvent.click(screen.getByTestId("register-form").querySelector("button[type=submit]")!);
  await settle();
};
function fill(email: string, pw: string, confirm = pw) {
  type("Email", email);
  type("Password", pw);
  type("Confirm Password", confirm);
}

beforeEach(() => {
  vi.useFakeTimers();
  resetAllStores();
  bridge = installFakeBridge();
  register = () => ({ status: 200, body: "" });
  bridge.script("fetch_url", (args) => {
    if ((args.url as string).endsWith("/GetServerInformation")) return { status: 200, body: '{"authHash":"1.0","requireTicket":true}' };
    return register(args);
  });
});

describe("RegisterPage", () => {
  it("without a server offers to browse the servers", () => {
    render(<RegisterPage />);
    expect(screen.getByText("Select a server to register on.")).toBeTruthy();
    fireEvent.click(screen.getByText("Browse Servers"));
    expect(useAppStore.getState().currentPage).toBe("servers");
  });

  it.each([
    ["bad@", "pw12", "pw12", "Invalid email address."],
    // Addresses the engine's e-mail check refuses too: the page's text still shows.
    ["a b@c.d", "pw12", "pw12", "Invalid email address."],
    ["a@@b.c", "pw12", "pw12", "Invalid email address."],
    ["e@x.io", "pw1", "pw1", "Password must be at least 4 characters."],
    ["e@x.io", "pw12", "pw13", "Passwords do not match."],
  ])("checks %s / %s / %s before sending anything", async (email, pw, confirm, text) => {
    useServerStore.getState().selectServer(S);
    render(<RegisterPage />);
    fill(email, pw, confirm);
    await submit();
    expect(error()!.textContent).toBe(text);
    expect(bridge.callsOf("fetch_url")).toEqual([]);
  });

  it("registers with the ticket the server asks for, then offers the way back to SIGN IN", async () => {
    useServerStore.getState().selectServer(S);
    useServerStore.getState().setServerDetails({ requireTicket: true, authHash: "1.0" });
    render(<RegisterPage />);
    expect(screen.getByTestId("register-server").textContent).toBe("Calvenry Club");
    fill("new+1@x.io", "secret");
    type("Invitation Ticket", "T 1");
    await submit();
    expect(bridge.callsOf("fetch_url")).toEqual([{ url: `${S.ip}/User/createUser?email=new%2B1%40x.io&password=secret&inviteTicket=T%201` }]);
    expect(screen.getByText("Registration Successful!")).toBeTruthy();
    expect(useAppStore.getState().isLoggedIn).toBe(false);
    fireEvent.click(screen.getByText("Back to SIGN IN"));
    expect(useAppStore.getState().currentPage).toBe("main");
  });

  it("asks the server for its details when none are stored", async () => {
    useServerStore.getState().selectServer(S);
    render(<RegisterPage />);
    expect(screen.queryByLabelText("Invitation Ticket")).toBeNull();
    fill("e@x.io", "secret");
    await submit();
    expect(bridge.callsOf("fetch_url").map((c) => c.url)).toEqual([`${S.ip}/GetServerInformation`, `${S.ip}/User/createUser?email=e%40x.io&password=secret`]);
  });

  it("an error page is a failure with its status and its text; the error goes after 15 s", async () => {
    useServerStore.getState().selectServer(S);
    useServerStore.getState().setServerDetails({ authHash: "1.0" });
    register = () => ({ status: 502, body: "<html><body>Bad Gateway</body></html>" });
    render(<RegisterPage />);
    fill("e@x.io", "secret");
    await submit();
    expect(screen.queryByText("Registration Successful!")).toBeNull();
    expect(error()!.textContent).toBe("HTTP 502: Bad Gateway");
    await advance(40);
    expect(error()!.dataset.visible).toBe("true");
    await advance(MESSAGE_SHOW_MS + MESSAGE_EXIT_MS);
    expect(error()).toBeNull();
    // The same failure again shows again.
    await submit();
    expect(error()!.textContent).toBe("HTTP 502: Bad Gateway");
  });

  it("the server's own text is shown; Back returns to the main page", async () => {
    useServerStore.getState().selectServer(S);
    useServerStore.getState().setServerDetails({ modernAuthSupport: true });
    register = () => ({ status: 400, body: '{"error":"Email already in use"}' });
    render(<RegisterPage />);
    fill("e@x.io", "secret");
    await submit();
    expect(error()!.textContent).toBe("Email already in use");
    fireEvent.click(screen.getByText("Back"));
    expect(useAppStore.getState().currentPage).toBe("main");
  });
});
