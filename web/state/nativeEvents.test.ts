import { describe, expect, it, vi } from "vitest";
import { keepNativeEvent, onNativeEvent, setGameExitAcknowledger } from "./nativeEvents";
import { flushPromises, installFakeBridge } from "../test/fakeBridge";

describe("the native event hub", () => {
  it("keeps one subscription per event for all its handlers and drops it with the last", async () => {
    const bridge = installFakeBridge();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const offA = onNativeEvent("download-progress", (p) => a.push(p.file_name));
    const offB = onNativeEvent("download-progress", (p) => b.push(p.file_name));
    await flushPromises();
    expect(bridge.callsOf("plugin:event|listen")).toHaveLength(1);
    expect(bridge.callsOf("plugin:event|listen")[0]).toMatchObject({ event: "download-progress", target: { kind: "Any" } });

    const event = { status: "verifying", file_name: "Analyse des packages...", current_file: 0, total_files: 0, downloaded_bytes: 0, total_bytes: 0, speed: 0, eta: 0, error: null } as const;
    bridge.emit("download-progress", event);
    offA();
    bridge.emit("download-progress", { ...event, file_name: "second" });
    expect(a).toEqual(["Analyse des packages..."]);
    expect(b).toEqual(["Analyse des packages...", "second"]);
    expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(0);

    offB();
    offB();
    await flushPromises();
    expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(1);
    expect(bridge.listenerCount("download-progress")).toBe(0);
  });

  it("a handler kept for the page is added once, however often asked, and outlives the others", async () => {
    const bridge = installFakeBridge();
    const kept: number[] = [];
    const keep = (code: number) => kept.push(code);
    keepNativeEvent("game-crashed", keep);
    const off = onNativeEvent("game-crashed", () => {});
    keepNativeEvent("game-crashed", keep);
    off();
    keepNativeEvent("game-crashed", keep);
    await flushPromises();
    bridge.emit("game-crashed", 3);
    expect(kept).toEqual([3]);
    expect(bridge.callsOf("plugin:event|listen")).toHaveLength(1);
    expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(0);
  });

  it("a handler removed before the subscription answered still ends it", async () => {
    const bridge = installFakeBridge();
    const gate = bridge.hold("plugin:event|listen");
    const off = onNativeEvent("game-running", () => {});
    off();
    gate.resolve(5);
    await flushPromises(10);
    expect(bridge.callsOf("plugin:event|unlisten")).toEqual([{ event: "game-running", eventId: 5 }]);
  });

  it("a failing handler does not keep the others from the event", async () => {
    const bridge = installFakeBridge();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: number[] = [];
    onNativeEvent("game-crashed", () => {
      throw new Error("boom");
    });
    onNativeEvent("game-crashed", (code) => seen.push(code));
    await flushPromises();
    bridge.emit("game-crashed", 3);
    expect(seen).toEqual([3]);
  });

  it("acknowledges game-exited after every handler has run", async () => {
    const bridge = installFakeBridge();
    const order: string[] = [];
    onNativeEvent("game-exited", (code) => order.push(`handler ${code}`));
    setGameExitAcknowledger((code) => {
      order.push(`ack ${code}`);
    });
    await flushPromises();
    bridge.emit("game-exited", 0);
    await flushPromises();
    expect(order).toEqual(["handler 0", "ack 0"]);
  });

  it("outside the launcher nothing subscribes", () => {
    const off = onNativeEvent("game-running", () => {});
    expect(off).toBeTypeOf("function");
    off();
  });
});
