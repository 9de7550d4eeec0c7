// Records keyed by ids that come from the network (server ids). Any text is
// a valid id, "__proto__" and "constructor" included: reads look only at the
// record's own members, writes define members instead of assigning them.

export type IdMap<V> = Record<string, V>;

export function getById<V>(map: IdMap<V> | null | undefined, id: string): V | undefined {
  if (!map || typeof map !== "object") return undefined;
  return Object.prototype.hasOwnProperty.call(map, id) ? map[id] : undefined;
}

/** A copy of the map with one member set (computed keys define, never assign). */
export function withId<V>(map: IdMap<V>, id: string, value: V): IdMap<V> {
  return { ...map, [id]: value };
}

/** A copy of the map without one member. */
export function withoutId<V>(map: IdMap<V>, id: string): IdMap<V> {
  const out: IdMap<V> = {};
  for (const key of Object.keys(map)) if (key !== id) Object.defineProperty(out, key, { value: map[key], enumerable: true, writable: true, configurable: true });
  return out;
}

export function idsOf(map: IdMap<unknown> | null | undefined): string[] {
  return map && typeof map === "object" ? Object.keys(map) : [];
}
