// The server column: the community list and the user's own servers, search,
// adding a server, reloading the list, reachability probes, and the
// selection the rest of the page works on.
import clsx from "clsx";
import { Plus, RefreshCw, Search, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactElement } from "react";
import { Button, Spinner, Tooltip } from "../../components/widgets";
import { fetchServerList, pingServer } from "../../lib/native";
import type { ServerEntry } from "../../lib/types";
import { useAppStore, type AppState } from "../../stores/appStore";
import { useServerStore } from "../../stores/serverStore";
import { ProbeRunner } from "./probes";
import { ServerListItem } from "./ServerListItem";
import "./sidebar.css";

export const PROBE_INTERVAL_MS = 60_000;
/** After a load, how long the restored selection may stay unreachable before it moves. */
export const UNREACHABLE_SELECTION_MS = 5_000;
/** Height of one row with its gap (px); the list draws only the rows in view. */
export const ROW_HEIGHT = 52;
const OVERSCAN = 4;

/** No selecting while files are checked or the game is downloaded or unpacked. */
export function isSidebarLocked(s: Pick<AppState, "isAutoVerifying" | "downloadProgress">): boolean {
  return s.isAutoVerifying || s.downloadProgress.status === "downloading" || s.downloadProgress.status === "extracting";
}

/** While signed in or in a game the selection stays where the user put it. */
function selectionHeld(): boolean {
  const app = useAppStore.getState();
  return app.isLoggedIn || app.isGameRunning;
}

/** Rows are told apart by id and address (a list may name one id twice). */
export function isSameServer(a: ServerEntry | null, b: ServerEntry): boolean {
  return a !== null && a.id === b.id && a.ip === b.ip;
}

const lower = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v)).toLowerCase();

function passesSearch(s: ServerEntry, query: string): boolean {
  return query === "" || lower(s.name).includes(query) || lower(s.ip).includes(query);
}

const hasAddress = (s: ServerEntry) => typeof s.ip === "string" && s.ip !== "";

export function ServerSidebar() {
  const servers = useServerStore((s) => s.servers);
  const customServers = useServerStore((s) => s.customServers);
  const selected = useServerStore((s) => s.selectedServer);
  const isLoading = useServerStore((s) => s.isLoading);
  const isLoggedIn = useAppStore((s) => s.isLoggedIn);
  const locked = useAppStore(isSidebarLocked);

  const [search, setSearch] = useState("");
  const [adding, setAdding] = useState(false);
  const [newName, setNewName] = useState("");
  const [newAddress, setNewAddress] = useState("");

  const selectedRef = useRef(selected);
  selectedRef.current = selected;
  const alive = useRef(true);
  const fallbackTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const runner = useMemo(() => new ProbeRunner((id, ping) => useServerStore.getState().updateServerPing(id, ping)), []);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      runner.invalidate();
      if (fallbackTimer.current !== null) clearTimeout(fallbackTimer.current);
    };
  }, [runner]);

  const loadList = useCallback(async () => {
    useServerStore.getState().setLoading(true);
    try {
      let fetched: ServerEntry[];
      try {
        fetched = await fetchServerList();
      } catch {
        return; // the previous list and selection stay
      }
      if (!alive.current) return;
      // Unreachable until probed; a server without an address is never probed, so it gets no mark.
      const list = fetched.map((e) => (hasAddress(e) ? { ...e, ping: -1 } : e));
      const before = selectedRef.current;
      runner.invalidate();
      useServerStore.getState().setServers(list);
      // The rows are drawn first; the selection, and the panel it redraws, follow in the next task.
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (!alive.current) return;
      const store = useServerStore.getState();
      const chosenMeanwhile = store.selectedServer !== before && !(before !== null && store.selectedServer?.id === before.id);
      if (chosenMeanwhile) {
        // The user's click stands.
      } else if (before) {
        const again = list.find((e) => isSameServer(before, e)) ?? list.find((e) => e.id === before.id);
        if (again) store.selectServer(again);
        else if (!selectionHeld()) store.selectServer(list[0] ?? null);
      } else if (list.length > 0) {
        store.selectServer(list[0]);
      }
      void runner.pass(list, true);
      if (before) {
        if (fallbackTimer.current !== null) clearTimeout(fallbackTimer.current);
        fallbackTimer.current = setTimeout(() => {
          fallbackTimer.current = null;
          const now = useServerStore.getState();
          if (now.selectedServer?.id !== before.id || now.selectedServer.ping !== -1 || selectionHeld()) return;
          const reachable = now.servers.find((e) => typeof e.ping === "number" && e.ping >= 0);
          if (reachable) now.selectServer(reachable);
        }, UNREACHABLE_SELECTION_MS);
      }
    } finally {
      useServerStore.getState().setLoading(false);
    }
  }, [runner]);

  // An empty list is loaded; a list with servers is probed now and every 60 s.
  const count = servers.length;
  useEffect(() => {
    if (count === 0) {
      void loadList();
      return;
    }
    void runner.pass(useServerStore.getState().servers, false);
    const timer = setInterval(() => void runner.pass(useServerStore.getState().servers, true), PROBE_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [count, loadList, runner]);

  const onSelect = useCallback((entry: ServerEntry) => {
    if (isSidebarLocked(useAppStore.getState())) return;
    const store = useServerStore.getState();
    if (!isSameServer(store.selectedServer, entry)) store.selectServer(entry);
    useAppStore.getState().setPage("main");
    if (hasAddress(entry)) {
      pingServer(entry).then(
        (ping) => useServerStore.getState().updateServerPing(entry.id, ping),
        () => {},
      );
    }
  }, []);

  const addServer = () => {
    if (newName === "" || newAddress === "") return;
    useServerStore.getState().addCustomServer({ id: `custom-${Date.now()}`, name: newName, ip: newAddress, category: "Custom" });
    setNewName("");
    setNewAddress("");
    setAdding(false);
  };

  const query = search.toLowerCase();
  const shown = useMemo(() => {
    const all = customServers.length === 0 ? servers : [...servers, ...customServers];
    return query === "" ? all : all.filter((s) => passesSearch(s, query));
  }, [servers, customServers, query]);

  // Only the rows in view (and a few around them) are drawn.
  const listRef = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(0);
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const measure = () => setViewHeight(el.clientHeight);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const height = viewHeight > 0 ? viewHeight : window.innerHeight;
  const top = Math.min(scrollTop, Math.max(0, shown.length * ROW_HEIGHT - height));
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(shown.length, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN);
  const rows: ReactElement[] = [];
  for (let i = first; i < last; i++) {
    const s = shown[i];
    const isSelected = isSameServer(selected, s);
    const disabled = locked || s.ping === -1 || (isLoggedIn && !isSelected);
    rows.push(
      // Keyed by position: scrolling and searching reuse the rows' elements.
      <ServerListItem key={i} server={s} selected={isSelected} disabled={disabled} onClick={onSelect} top={i * ROW_HEIGHT} />,
    );
  }

  return (
    <aside className="server-sidebar" data-testid="server-sidebar">
      <div className="sidebar-top">
        <label className="sidebar-search">
          <Search size={14} aria-hidden="true" />
          <input
            type="text"
            placeholder="Search servers..."
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            aria-label="Search servers"
            data-testid="server-search"
          />
        </label>
        <div className="sidebar-heading">
          <span className="sidebar-label">Servers</span>
          <span className="sidebar-count mono" data-testid="server-count">
            {shown.length}
          </span>
          <span className="sidebar-actions">
            <Tooltip label={adding ? "Cancel" : "Add server"}>
              <button type="button" className="sidebar-icon-button" aria-label={adding ? "Cancel" : "Add server"} onClick={() => setAdding((a) => !a)}>
                {adding ? <X size={14} /> : <Plus size={14} />}
              </button>
            </Tooltip>
            <Tooltip label="Refresh">
              <button type="button" className="sidebar-icon-button" aria-label="Refresh" disabled={isLoading} onClick={() => void loadList()}>
                <RefreshCw size={14} className={clsx(isLoading && "animate-spin")} />
              </button>
            </Tooltip>
          </span>
        </div>
      </div>
      {adding && (
        <form
          className="sidebar-add animate-fade-in"
          data-testid="add-server-form"
          onSubmit={(e) => {
            e.preventDefault();
            addServer();
          }}
        >
          <input className="input" placeholder="Server name" value={newName} onChange={(e) => setNewName(e.target.value)} />
          <input className="input" placeholder="http://203.0.113.7:8680/Engine.svc" value={newAddress} onChange={(e) => setNewAddress(e.target.value)} />
          <div className="sidebar-add-buttons">
            <Button type="submit" size="sm">
              Add
            </Button>
            <Button type="button" size="sm" variant="ghost" onClick={() => setAdding(false)}>
              Cancel
            </Button>
          </div>
        </form>
      )}
      <div className="sidebar-list" ref={listRef} onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)} data-testid="server-list">
        {shown.length === 0 ? (
          isLoading ? (
            <div className="sidebar-empty">
              <Spinner className="sidebar-spinner" />
              Loading servers...
            </div>
          ) : (
            <div className="sidebar-empty">No servers found.</div>
          )
        ) : (
          <div className="sidebar-rows" style={{ height: shown.length * ROW_HEIGHT }}>
            {rows}
          </div>
        )}
      </div>
    </aside>
  );
}
