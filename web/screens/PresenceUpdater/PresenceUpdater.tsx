// Keeps the Discord presence in step with the page. Placeholder until presence is built.
export function PresenceUpdater() {
  return null;
}
