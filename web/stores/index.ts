// The six stores. Each is a zustand hook: read fields with a selector in a
// component (`useAppStore((s) => s.currentPage)`), or outside React with
// `useAppStore.getState()`; operations are fields too.
export * from "./appStore";
export * from "./settingsStore";
export * from "./serverStore";
export * from "./credentialStore";
export * from "./playtimeStore";
export * from "./updateStore";
export { STORAGE_KEYS } from "./persistence";
