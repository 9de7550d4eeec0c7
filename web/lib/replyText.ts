// What the page shows of a game server's answer when it shows the body
// itself: the text a reader would see (an HTML page without its markup,
// scripts and styles), on one line and cut to a message's length.
import type { UrlFetchResult } from "./types";

/** The most characters of a body a message shows (the cut adds "…"). */
export const SHOWN_BODY_MAX = 160;

const MARKUP = /<(?:!doctype|!--|\/?[a-z][a-z0-9-]*(?:\s[^<>]*)?\/?>)/i;

/** Whether the answer is one of the server's error pages (status 400 and up). */
export function isErrorReply(reply: UrlFetchResult): boolean {
  return reply.status >= 400;
}

// Elements that start a line of their own: their text is kept apart from the next.
const BLOCKS = "address, article, aside, blockquote, br, dd, div, dl, dt, footer, h1, h2, h3, h4, h5, h6, header, hr, li, main, nav, ol, p, pre, section, table, td, th, tr, ul";

function markupText(body: string): string {
  // A parsed document of its own: nothing in it runs or loads.
  const doc = new DOMParser().parseFromString(body, "text/html");
  for (const el of Array.from(doc.querySelectorAll("script, style, noscript, template"))) el.remove();
  for (const el of Array.from(doc.querySelectorAll(BLOCKS))) el.after(" ");
  const text = doc.body?.textContent ?? "";
  return text.trim() !== "" ? text : (doc.title ?? "");
}

/** The readable text of a body: markup removed, white space collapsed, at most `max` characters. */
export function readableText(body: string, max = SHOWN_BODY_MAX): string {
  const text = (MARKUP.test(body) ? markupText(body) : body).replace(/\s+/g, " ").trim();
  if (text.length <= max) return text;
  const cut = text.slice(0, max);
  const blank = cut.lastIndexOf(" ");
  return (blank >= max * 0.6 ? cut.slice(0, blank) : cut).trimEnd() + "…";
}

/**
 * The failure text of an answer whose body the protocol cannot read: on an
 * error page "HTTP <status>" and what the page says; otherwise what the body
 * says, or "HTTP <status>" when it says nothing.
 */
export function unreadableReplyText(reply: UrlFetchResult): string {
  const text = readableText(reply.body);
  const status = `HTTP ${reply.status}`;
  if (isErrorReply(reply)) return text !== "" ? `${status}: ${text}` : status;
  return text !== "" ? text : status;
}
