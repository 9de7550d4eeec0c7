import { createRoot } from "react-dom/client";
import "./globals.css";
import { LauncherApp } from "./LauncherApp";

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(<LauncherApp />);
}
