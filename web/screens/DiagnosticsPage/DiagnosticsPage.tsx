// Placeholder until the diagnostics page is built.
export function DiagnosticsPage() {
  return <section className="page" data-testid="page-debug" />;
}
