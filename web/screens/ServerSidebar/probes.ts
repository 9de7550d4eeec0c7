// Reachability probes of the server list: five servers at a time, one batch
// after the other. Each pass belongs to the list it was started for; answers
// that arrive after the list was replaced (or the sidebar went) are dropped.
import { pingServer } from "../../lib/native";
import type { ServerEntry } from "../../lib/types";

export const PROBE_BATCH = 5;

const hasAddress = (s: ServerEntry) => typeof s.ip === "string" && s.ip !== "";

export class ProbeRunner {
  private generation = 0;

  constructor(private readonly apply: (id: string, ping: number) => void) {}

  /** A new list (or none): passes over the old one stop, their answers are dropped. */
  invalidate(): void {
    this.generation++;
  }

  /** Probes the servers of `list` with an address; without `all`, only those never probed. */
  async pass(list: readonly ServerEntry[], all: boolean): Promise<void> {
    const mine = this.generation;
    const current = () => mine === this.generation;
    const candidates = list.filter((s) => hasAddress(s) && (all || s.ping === undefined));
    for (let i = 0; i < candidates.length; i += PROBE_BATCH) {
      if (!current()) return;
      await Promise.all(
        candidates.slice(i, i + PROBE_BATCH).map((s) =>
          pingServer(s).then(
            (ping) => {
              if (current()) this.apply(s.id, ping);
            },
            () => {},
          ),
        ),
      );
    }
  }
}
