// Placeholder until the registration page is built.
export function RegisterPage() {
  return <section className="page" data-testid="page-register" />;
}
