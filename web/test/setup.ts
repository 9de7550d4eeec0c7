// Shared set-up of the jsdom tests: a clean DOM, local storage and bridge after each test.
import { afterEach, vi } from "vitest";

afterEach(async () => {
  if (typeof window === "undefined") return;
  vi.restoreAllMocks();
  vi.useRealTimers();
  const { cleanup } = await import("@testing-library/react");
  cleanup();
  const { uninstallFakeBridge } = await import("./fakeBridge");
  uninstallFakeBridge();
  const { resetNativeEvents } = await import("../state/nativeEvents");
  resetNativeEvents();
  const { resetSignInCard } = await import("../state/signInCard");
  resetSignInCard();
  window.localStorage.clear();
});
