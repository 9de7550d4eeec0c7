// What the benches of the real window share: reading their arguments,
// ending the WebDriver session and the bench, and how the process ends.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const lib = await import(path.join(here, '..', 'tests', 'e2e', 'lib.mjs'));

// Positional arguments, and `--name value` options read as numbers.
export function benchArgs(args = process.argv.slice(2)) {
  const positional = args.filter((a, i) => !a.startsWith('--') && !(i > 0 && args[i - 1].startsWith('--')));
  const opt = (name, dflt) => {
    const i = args.indexOf(name);
    return i >= 0 ? Number(args[i + 1]) : dflt;
  };
  return { args, positional, opt };
}

// Starts the launcher under `driver` and waits for its shown main page, then
// 5 s more for it to settle. Resolves to the session's details (its pid).
export async function openMainPage(driver, binary) {
  await driver.start();
  const opened = await lib.openShownLauncher(driver, binary);
  if (opened.error) throw new Error(opened.error);
  await lib.waitFor(
    () => driver.js('return !!document.querySelector("[data-testid=server-sidebar]") && !!document.querySelector("[data-testid=slideshow]")'),
    'the main page',
    30000,
  );
  await lib.sleep(5000);
  return opened;
}

export async function endSession(driver) {
  if (driver?.session) await driver.call('DELETE', `/session/${driver.session}`, undefined, 20000).catch(() => {});
  await driver?.stop();
}

// A bench's end, whichever way it went: the session, then `before` (what the
// bench itself started), the programs started through the test kit, and the
// bench's own folder.
export async function endBench(driver, root, before = async () => {}) {
  try {
    await endSession(driver);
  } finally {
    await before();
    lib.killChildren();
    lib.removeTree(root);
  }
}

// Runs the bench and exits 0, or prints why it failed and exits 1; the
// programs it started end either way.
export function runBench(name, main) {
  main().then(
    () => process.exit(0),
    (e) => {
      console.error(`${name}: ${e && e.stack ? e.stack : e}`);
      lib.killChildren();
      process.exit(1);
    },
  );
}
