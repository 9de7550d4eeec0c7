// The launcher's own dialogs (the page's alert, confirm and prompt, the
// folder chooser) as the X server shows them: read and answered through
// tests/tools/x_windows, as a player sees them and presses keys in them.
// While the page waits on an alert, nothing can be asked of it: these go
// around the page.
import { spawnSync } from 'node:child_process';

import { waitFor } from './lib.mjs';

export function xDialogs(xWindows, display) {
  const run = (...args) => {
    const r = spawnSync(xWindows, args.map(String), { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 30000 });
    if (r.status !== 0) throw new Error(`x_windows ${args.join(' ')}: status ${r.status ?? r.signal} ${String(r.stderr || r.error || '').trim()}`);
    return r.stdout;
  };
  const topLevels = () => JSON.parse(run('list'));
  return {
    topLevels,
    // The one window shown over another: {dialog, owner, all}.
    shown: (what, deadlineMs = 30000) =>
      waitFor(() => {
        const all = topLevels();
        const over = all.filter((w) => w.transient_for !== null);
        return over.length === 1 ? { dialog: over[0], owner: all.find((w) => w.id === over[0].transient_for) || null, all } : null;
      }, what, deadlineMs),
    gone: (what, deadlineMs = 30000) => waitFor(() => topLevels().every((w) => w.transient_for === null), what, deadlineMs),
    // Each key an X key name, modifiers joined by "+" ("Return", "Control_L+a").
    press: (id, ...keys) => run('key', id, ...keys),
    type: (id, text) => run('type', id, text),
    // Waits for the dialog, presses `keys` in it and waits until it has closed.
    async answer(keys, what) {
      const s = await this.shown(what);
      this.press(s.dialog.id, ...keys);
      await this.gone(`${what} to close`);
      return s;
    },
  };
}
