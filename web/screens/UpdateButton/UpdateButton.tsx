// The title bar's launcher-update button. Placeholder until the update check is built.
export function UpdateButton() {
  return null;
}
