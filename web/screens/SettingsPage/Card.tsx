import clsx from "clsx";
import type { ReactNode } from "react";

export interface CardProps {
  icon: ReactNode;
  title: string;
  subtitle: string;
  /** Buttons at the right of the head. */
  actions?: ReactNode;
  className?: string;
  testId?: string;
  children: ReactNode;
}

export function Card({ icon, title, subtitle, actions, className, testId, children }: CardProps) {
  return (
    <section className={clsx("settings-card", className)} data-testid={testId}>
      <header className="settings-card-head">
        <span className="settings-card-icon">{icon}</span>
        <div className="settings-card-heading">
          <h2 className="settings-card-title">{title}</h2>
          <p className="settings-card-subtitle">{subtitle}</p>
        </div>
        {actions && <div className="settings-card-actions">{actions}</div>}
      </header>
      <div className="settings-card-body">{children}</div>
    </section>
  );
}

/** A row of the "Game Settings" card: icon, title and line, something at the right. */
export function SettingRow({ icon, title, line, children }: { icon: ReactNode; title: ReactNode; line?: ReactNode; children?: ReactNode }) {
  return (
    <div className="settings-row">
      <span className="settings-row-icon">{icon}</span>
      <div className="settings-row-text">
        <div className="settings-row-title">{title}</div>
        {line !== undefined && <div className="settings-row-line">{line}</div>}
      </div>
      {children && <div className="settings-row-action">{children}</div>}
    </div>
  );
}
