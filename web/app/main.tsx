import { createRoot } from "react-dom/client";
import "./theme.css";
import "../components/widgets/widgets.css";
import "../components/shell/shell.css";
import { exposeForAutomation } from "./automation";
import { LauncherApp } from "./LauncherApp";
import { installGameExitAcknowledgement } from "../state/playFlow";

exposeForAutomation();
installGameExitAcknowledgement();
const container = document.getElementById("root");
if (container) createRoot(container).render(<LauncherApp />);
