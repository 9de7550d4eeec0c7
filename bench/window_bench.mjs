// What the benches of the real window share: reading their arguments,
// ending the WebDriver session, and how the process ends.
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

export async function endSession(driver) {
  if (driver?.session) await driver.call('DELETE', `/session/${driver.session}`, undefined, 20000).catch(() => {});
  await driver?.stop();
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
