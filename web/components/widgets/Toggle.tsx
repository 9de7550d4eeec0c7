import clsx from "clsx";
import type { ReactNode } from "react";

export interface ToggleProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: string;
  description?: string;
  icon?: ReactNode;
}

export function Toggle({ checked, onChange, label, description, icon }: ToggleProps) {
  return (
    <div className="toggle-row">
      <div className="toggle-text-group">
        {icon && <span className="toggle-icon">{icon}</span>}
        <div>
          <div className="toggle-label">{label}</div>
          {description && <div className="toggle-description">{description}</div>}
        </div>
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        className={clsx("toggle-switch", checked && "toggle-on")}
        onClick={() => onChange(!checked)}
      >
        <span className="toggle-knob" />
      </button>
    </div>
  );
}
