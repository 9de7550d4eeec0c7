// Placeholder until the settings page is built.
export function SettingsPage() {
  return <section className="page" data-testid="page-settings" />;
}
