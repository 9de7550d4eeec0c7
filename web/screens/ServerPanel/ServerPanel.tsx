// The main page: the selected server. Placeholder until the panel is built.
export function ServerPanel() {
  return <section className="page page-main" data-testid="page-main" />;
}
