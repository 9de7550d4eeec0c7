import { describe, expect, it, vi } from "vitest";
import { getCachedAppVersion, resetCachedAppVersion } from "./appVersion";
import { getById, idsOf, withId, withoutId } from "./idMap";
import { installFakeBridge } from "../test/fakeBridge";

describe("id maps", () => {
  it.each(["__proto__", "constructor", "toString", "hasOwnProperty", "S1"])("the id %s is an ordinary key", (id) => {
    const empty = {};
    expect(getById(empty, id)).toBeUndefined();
    const one = withId(empty, id, 5);
    expect(getById(one, id)).toBe(5);
    expect(Object.getPrototypeOf(one)).toBe(Object.prototype);
    expect(idsOf(one)).toEqual([id]);
    const back = JSON.parse(JSON.stringify(one));
    expect(getById(back, id)).toBe(5);
    expect(idsOf(withoutId(one, id))).toEqual([]);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });
});

describe("getCachedAppVersion", () => {
  it("keeps the first answer, and asks again after a failure", async () => {
    resetCachedAppVersion();
    const bridge = installFakeBridge();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.refuse("plugin:app|version", "no");
    expect(await getCachedAppVersion()).toBe("Unknown");
    expect(error).toHaveBeenCalledWith("Failed to get app version:", "no");
    bridge.answer("plugin:app|version", "1.4.0");
    expect(await getCachedAppVersion()).toBe("1.4.0");
    bridge.answer("plugin:app|version", "9.9.9");
    expect(await getCachedAppVersion()).toBe("1.4.0");
    expect(bridge.callsOf("plugin:app|version")).toHaveLength(2);
  });
});
