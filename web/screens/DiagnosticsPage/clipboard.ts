// Puts plain text on the desktop clipboard through the webview's clipboard.

function reason(e: unknown): string {
  const message = e && typeof e === "object" && "message" in e ? (e as { message: unknown }).message : e;
  const text = typeof message === "string" ? message : String(message ?? "");
  return text || "the clipboard refused the text";
}

/** Resolves once the text is on the clipboard; rejects with the reason it could not be put there. */
export async function copyText(text: string): Promise<void> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (!clipboard || typeof clipboard.writeText !== "function") throw new Error("the clipboard is not available");
  try {
    await clipboard.writeText(text);
  } catch (e) {
    throw new Error(reason(e));
  }
}
