import clsx from "clsx";
import type { InputHTMLAttributes } from "react";

export interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  label?: string;
  error?: string;
  wrapperClassName?: string;
}

/** "Confirm Password" -> "confirm-password". */
export function inputIdFor(label: string): string {
  return label.toLowerCase().replace(/\s+/g, "-");
}

export function Input({ label, error, className, wrapperClassName, id, ...rest }: InputProps) {
  const inputId = id ?? (label !== undefined ? inputIdFor(label) : undefined);
  return (
    <div className={clsx("input-wrapper", wrapperClassName)}>
      {label !== undefined && (
        <label className="input-label" htmlFor={inputId}>
          {label}
        </label>
      )}
      <input id={inputId} {...rest} className={clsx("input", error && "input-error", className)} aria-invalid={error ? true : undefined} />
      {error && <p className="input-error-text">{error}</p>}
    </div>
  );
}
