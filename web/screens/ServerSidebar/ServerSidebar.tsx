// The server list column (left of the main area). Placeholder until the list is built.
export function ServerSidebar() {
  return <aside className="server-sidebar" data-testid="server-sidebar" />;
}
