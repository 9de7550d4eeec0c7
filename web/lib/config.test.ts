import { afterEach, describe, expect, it, vi } from "vitest";

async function freshConfig() {
  vi.resetModules();
  return import("./config");
}

describe("endpoints for the window tests", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("are taken from local storage only while WebDriver drives the page", async () => {
    localStorage.setItem("sorvel-test-endpoints", JSON.stringify({ API_MAIN: "http://127.0.0.1:4000/api", DEFAULT_CDN: 5 }));
    const shipped = await freshConfig();
    expect(shipped.API_MAIN).toBe("https://api.sorvel.dev");

    vi.stubGlobal("navigator", { ...navigator, webdriver: true });
    const driven = await freshConfig();
    expect(driven.API_MAIN).toBe("http://127.0.0.1:4000/api");
    expect(driven.DEFAULT_CDN).toBe(shipped.DEFAULT_CDN);
    expect(driven.RUZEVU_CDN).toBe(shipped.RUZEVU_CDN);

    localStorage.setItem("sorvel-test-endpoints", "not json");
    expect((await freshConfig()).API_MAIN).toBe("https://api.sorvel.dev");
  });
});
