// Where the shell meets the screens: the pages by id, and the pieces the shell
// places itself. A screen replaces its placeholder under web/screens/.
import type { ComponentType } from "react";
import { DiagnosticsPage } from "../../screens/DiagnosticsPage/DiagnosticsPage";
import { PresenceUpdater } from "../../screens/PresenceUpdater/PresenceUpdater";
import { RegisterPage } from "../../screens/RegisterPage/RegisterPage";
import { ServerPanel } from "../../screens/ServerPanel/ServerPanel";
import { ServerSidebar } from "../../screens/ServerSidebar/ServerSidebar";
import { SettingsPage } from "../../screens/SettingsPage/SettingsPage";
import { UpdateButton } from "../../screens/UpdateButton/UpdateButton";

export const slots = { ServerSidebar, UpdateButton, PresenceUpdater };

const PAGES: Record<string, ComponentType> = {
  main: ServerPanel,
  settings: SettingsPage,
  debug: DiagnosticsPage,
  register: RegisterPage,
};

/** The page shown for an id; any id without a page of its own ("servers" too) shows the main page. */
export function pageComponent(id: string): ComponentType {
  return Object.prototype.hasOwnProperty.call(PAGES, id) ? PAGES[id] : ServerPanel;
}
