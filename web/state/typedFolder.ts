// The game folder last typed into the settings page's field. The field stores
// each edit as it is made, so the run's one-time mod clean-up must tell a
// typed (maybe half-typed) path from one stored by the dialog or an earlier run.
let typed: string | null = null;

export function noteTypedFolder(folder: string): void {
  typed = folder;
}

export function isTypedFolder(folder: string): boolean {
  return typed === folder;
}

export function forgetTypedFolder(): void {
  typed = null;
}
