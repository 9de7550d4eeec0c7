// Errors for the sign-in card from flows that outlive it (the PLAY run): the
// card shows them as its floating error while it is on screen. A message
// sent while no card is shown waits for the next card.
type Listener = (text: string) => void;

const listeners = new Set<Listener>();
let waiting: string | null = null;

/** Shows a text as the sign-in card's error. */
export function showSignInCardError(text: string): void {
  if (listeners.size === 0) {
    waiting = text;
    return;
  }
  for (const listener of [...listeners]) listener(text);
}

/** The card's side: receives each error; the returned function stops that. */
export function onSignInCardError(listener: Listener): () => void {
  listeners.add(listener);
  if (waiting !== null) {
    const text = waiting;
    waiting = null;
    listener(text);
  }
  return () => {
    listeners.delete(listener);
  };
}

/** For tests: no listeners, nothing waiting. */
export function resetSignInCard(): void {
  listeners.clear();
  waiting = null;
}
