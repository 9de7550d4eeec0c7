import { describe, expect, it } from "vitest";
import { formatBytes, formatDuration, formatPlaytime, formatSpeed } from "./format";

describe("formatBytes", () => {
  it.each([
    [0, undefined, "0 B"],
    [1, undefined, "1 B"],
    [1023, undefined, "1023 B"],
    [1024, undefined, "1 KB"],
    [1536, undefined, "1.5 KB"],
    [1500, 0, "1 KB"],
    [1500, -3, "1 KB"],
    [1048575, undefined, "1024 KB"],
    [1048576, undefined, "1 MB"],
    [1288490188, undefined, "1.2 GB"],
    [1099511627776, undefined, "1 TB"],
    [1234567, 3, "1.177 MB"],
  ])("formatBytes(%d, %s) = %s", (bytes, decimals, text) => {
    expect(formatBytes(bytes, decimals)).toBe(text);
  });

  it("formatSpeed appends /s", () => {
    expect(formatSpeed(2.5 * 1024 * 1024)).toBe("2.5 MB/s");
    expect(formatSpeed(0)).toBe("0 B/s");
  });
});

describe("formatDuration", () => {
  it.each([
    [undefined, "--:--"],
    [null, "--:--"],
    [0, "--:--"],
    [-5, "--:--"],
    [NaN, "--:--"],
    [59.9, "59s"],
    [60, "1m 0s"],
    [65, "1m 5s"],
    [3600, "1h 0m 0s"],
    [3725, "1h 2m 5s"],
  ])("formatDuration(%s) = %s", (seconds, text) => {
    expect(formatDuration(seconds as number)).toBe(text);
  });
});

describe("formatPlaytime", () => {
  it.each([
    [0, "0 hrs"],
    [1, "0 mins"],
    [59, "0 mins"],
    [60, "1 mins"],
    [90, "1 mins"],
    [119, "1 mins"],
    [3599, "59 mins"],
    [3600, "1.0 hrs"],
    [4500, "1.3 hrs"],
    [5400, "1.5 hrs"],
    // 2.55 h: a half rounds up; float arithmetic gives 2.5 here.
    [9180, "2.6 hrs"],
    [9179, "2.5 hrs"],
    [360000, "100.0 hrs"],
  ])("formatPlaytime(%i) = %s", (seconds, text) => {
    expect(formatPlaytime(seconds)).toBe(text);
  });
});
