// The product glyph: an S-shaped road with a speed line, drawn as strokes in
// the current text colour. index.html carries the same drawing for the first paint.
export function Logo({ size = 24, className }: { size?: number; className?: string }) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <path d="M18 4h-8.5a4 4 0 0 0 0 8h5a4 4 0 0 1 0 8H6" />
      <path d="M3 8h3M2 16h2" />
    </svg>
  );
}
