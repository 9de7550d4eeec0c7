import clsx from "clsx";

export interface ProgressBarProps {
  value: number;
  max?: number;
  label?: string;
  showPercent?: boolean;
  variant?: "primary" | "accent" | "success" | "danger";
  size?: "sm" | "md" | "lg";
  className?: string;
}

export function progressPercent(value: number, max = 100): number {
  const p = max > 0 ? (value / max) * 100 : 0;
  if (!Number.isFinite(p)) return 0;
  return Math.min(100, Math.max(0, p));
}

export function ProgressBar({ value, max = 100, label, showPercent = true, variant = "primary", size = "md", className }: ProgressBarProps) {
  const percent = progressPercent(value, max);
  return (
    <div className={clsx("progress", className)}>
      {(label !== undefined || showPercent) && (
        <div className="progress-header">
          <span className="progress-label">{label}</span>
          {showPercent && <span className="progress-percent mono">{percent.toFixed(1)}%</span>}
        </div>
      )}
      <div
        className={`progress-track progress-${size}`}
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div className={`progress-fill progress-fill-${variant}`} style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}
