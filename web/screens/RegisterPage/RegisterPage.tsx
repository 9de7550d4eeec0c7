// The page "register": an account on the selected server.
import { Button } from "../../components/widgets";
import { useAppStore } from "../../stores/appStore";
import { useServerStore } from "../../stores/serverStore";
import { ServerIcon } from "../ServerSidebar/ServerIcon";
import { RegisterForm } from "./RegisterForm";
import "./register.css";

export function RegisterPage() {
  const server = useServerStore((s) => s.selectedServer);
  return (
    <section className="page register-page" data-testid="page-register">
      {server ? (
        <div className="register-card animate-fade-in-up">
          <div className="register-head">
            <ServerIcon server={server} className="register-icon" />
            <div className="register-head-text">
              <span className="register-on">Register on:</span>
              <span className="register-server" data-testid="register-server">
                {server.name}
              </span>
            </div>
          </div>
          <RegisterForm />
        </div>
      ) : (
        <div className="register-none">
          <p>Select a server to register on.</p>
          <Button variant="secondary" size="sm" onClick={() => useAppStore.getState().setPage("servers")}>
            Browse Servers
          </Button>
        </div>
      )}
    </section>
  );
}
