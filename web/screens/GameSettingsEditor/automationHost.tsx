// Under WebDriver only: opens the editor in a root of its own, so the window
// tests reach it without going through the settings page.
import { createRoot, type Root } from "react-dom/client";
import { AdvancedGameSettingsModal } from "./AdvancedGameSettingsModal";

export interface EditorHost {
  open(): void;
  isOpen(): boolean;
}

export function editorHostForAutomation(): EditorHost {
  let root: Root | null = null;
  let open = false;
  const draw = () => {
    if (!root) {
      const holder = document.createElement("div");
      holder.dataset.testid = "editor-host";
      document.body.appendChild(holder);
      root = createRoot(holder);
    }
    root.render(
      <AdvancedGameSettingsModal
        isOpen={open}
        onClose={() => {
          open = false;
          draw();
        }}
      />,
    );
  };
  return {
    open() {
      open = true;
      draw();
    },
    isOpen: () => open,
  };
}
