import { describe, expect, it } from "vitest";
import { readableText, SHOWN_BODY_MAX, unreadableReplyText } from "./replyText";

describe("readableText", () => {
  it.each([
    ["plain text stays as it is", "Check your inbox", "Check your inbox"],
    ["a comparison is not markup", "3 < 4 and 5 > 2", "3 < 4 and 5 > 2"],
    ["white space collapses to single blanks", "  Server\n\tis   busy  ", "Server is busy"],
    ["tags go, entities are decoded", "<p>Fish &amp; Chips &lt;3&gt; &#169;</p>", "Fish & Chips <3> ©"],
    ["scripts, styles and comments are not text", "<style>p{}</style><script>alert(1)</script><!-- x --><p>Shown</p>", "Shown"],
    ["a page without body text gives its title", "<html><head><title>503 Busy</title></head><body></body></html>", "503 Busy"],
    ["an empty body stays empty", "", ""],
  ])("%s", (_name, body, want) => {
    expect(readableText(body)).toBe(want);
  });

  it("cuts a long page at a blank, within the bound, and marks the cut", () => {
    const words = Array.from({ length: 400 }, (_, i) => `word${i}`).join(" ");
    const text = readableText(`<!DOCTYPE html><html><body><pre>${words}</pre></body></html>`);
    expect(text.length).toBeLessThanOrEqual(SHOWN_BODY_MAX + 1);
    expect(text.endsWith("…")).toBe(true);
    expect(text.startsWith("word0 word1 ")).toBe(true);
    expect(words.startsWith(text.slice(0, -1))).toBe(true);
    expect(text.slice(0, -1).endsWith(" ")).toBe(false);
    // One long run without blanks is cut where the bound falls.
    expect(readableText("x".repeat(1000))).toBe("x".repeat(SHOWN_BODY_MAX) + "…");
  });
});

describe("unreadableReplyText", () => {
  it.each([
    [500, "<!DOCTYPE html><html><body><h1>Internal Server Error</h1></body></html>", "HTTP 500: Internal Server Error"],
    [502, "", "HTTP 502"],
    [404, "<html><body></body></html>", "HTTP 404"],
    [200, "<p>not JSON</p>", "not JSON"],
    [200, "  ", "HTTP 200"],
  ])("status %i", (status, body, want) => {
    expect(unreadableReplyText({ status, body })).toBe(want);
  });
});
