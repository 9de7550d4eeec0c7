// Decodes and scales one background off the page's thread, so a slide
// switch never holds up the page's event loop.
import { fitBlob } from "./slideFit";

export interface DecodeRequest {
  src: string;
  width: number;
  height: number;
}

/**
 * No bitmap: the file is missing (null) or this worker could not decode it
 * (`failed`), which the page then tries itself.
 */
export interface DecodeAnswer {
  bitmap: ImageBitmap | null;
  failed?: boolean;
}

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<DecodeRequest>) => void) | null;
  postMessage(message: unknown, transfer: Transferable[]): void;
};

scope.onmessage = async ({ data: { src, width, height } }) => {
  if (typeof createImageBitmap !== "function" || typeof fetch !== "function") {
    scope.postMessage({ bitmap: null, failed: true } satisfies DecodeAnswer, []);
    return;
  }
  try {
    const res = await fetch(src);
    if (!res.ok) {
      scope.postMessage({ bitmap: null } satisfies DecodeAnswer, []);
      return;
    }
    const bitmap = await fitBlob(await res.blob(), width, height);
    scope.postMessage({ bitmap } satisfies DecodeAnswer, bitmap ? [bitmap] : []);
  } catch {
    scope.postMessage({ bitmap: null, failed: true } satisfies DecodeAnswer, []);
  }
};
