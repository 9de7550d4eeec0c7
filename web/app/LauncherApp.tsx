import { StartScreen } from "../components/StartScreen";
import { TitleBar } from "../components/TitleBar";

export function LauncherApp() {
  return (
    <div className="app">
      <TitleBar />
      <main className="app-content">
        <StartScreen />
      </main>
    </div>
  );
}
