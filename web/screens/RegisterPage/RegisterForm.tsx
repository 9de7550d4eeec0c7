import { LogIn } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button, Input } from "../../components/widgets";
import { isValidEmail, registerOnServer } from "../../lib/auth";
import { fetchServerDetails } from "../../lib/native";
import { useAppStore } from "../../stores/appStore";
import { useServerStore } from "../../stores/serverStore";
import { FloatingMessage, message, NO_MESSAGE, type Message } from "../ServerPanel/FloatingMessage";

/** Registration on the selected server; neither signs in nor saves anything. */
export function RegisterForm() {
  const hasServer = useServerStore((s) => s.selectedServer !== null);
  const requireTicket = useServerStore((s) => Boolean(s.selectedServerDetails?.requireTicket));
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [ticket, setTicket] = useState("");
  const [error, setError] = useState<Message>(NO_MESSAGE);
  const [registering, setRegistering] = useState(false);
  const [done, setDone] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const fail = (text: string) => setError(message(text));

  async function submit() {
    setError((m) => (m.text === "" ? m : message("")));
    const server = useServerStore.getState().selectedServer;
    if (!server) return fail("Please select a server first.");
    if (!isValidEmail(email)) return fail("Invalid email address.");
    if (password.length < 4) return fail("Password must be at least 4 characters.");
    if (confirm !== password) return fail("Passwords do not match.");
    setRegistering(true);
    try {
      const details = useServerStore.getState().selectedServerDetails ?? (await fetchServerDetails(server).catch(() => null));
      const result = await registerOnServer(server.ip, email, password, ticket === "" ? undefined : ticket, details?.modernAuthSupport, details?.authHash);
      if (!alive.current) return;
      if (result.success) setDone(true);
      else fail(result.error ? result.error : "Registration failed.");
    } finally {
      if (alive.current) setRegistering(false);
    }
  }

  if (done) {
    return (
      <div className="register-done animate-fade-in-up" data-testid="register-done">
        <div className="register-check" aria-hidden="true">
          ✓
        </div>
        <h2>Registration Successful!</h2>
        <Button className="register-back-full" onClick={() => useAppStore.getState().setPage("main")}>
          <LogIn size={16} aria-hidden="true" />
          Back to SIGN IN
        </Button>
      </div>
    );
  }

  return (
    <div className="register-form-holder">
      <div className="floating-messages">
        <FloatingMessage message={error} tone="error" onDropped={() => setError((m) => (m.text === "" ? m : message("")))} />
      </div>
      <form
        className="register-form"
        data-testid="register-form"
        // The page's own checks decide, with their own texts; the engine's
        // check of the e-mail field would cancel the submit without a word.
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          if (!registering) void submit();
        }}
      >
        <Input label="Email" type="email" placeholder="racer@example.com" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
        <Input label="Password" type="password" placeholder="••••••••" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} />
        <Input
          label="Confirm Password"
          type="password"
          placeholder="••••••••"
          autoComplete="new-password"
          value={confirm}
          onChange={(e) => setConfirm(e.target.value)}
        />
        {requireTicket && (
          <Input label="Invitation Ticket" type="text" placeholder="Ticket required by this server" value={ticket} onChange={(e) => setTicket(e.target.value)} />
        )}
        <div className="register-buttons">
          <Button type="submit" isLoading={registering} disabled={!hasServer}>
            Register
          </Button>
          <Button type="button" variant="ghost" onClick={() => useAppStore.getState().setPage("main")}>
            Back
          </Button>
        </div>
      </form>
    </div>
  );
}
