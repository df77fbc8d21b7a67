export function Switch({
  on,
  label,
  disabled = false,
  onChange,
  id,
}: {
  on: boolean;
  label: string;
  disabled?: boolean;
  onChange: (next: boolean) => void;
  id?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      id={id}
      aria-checked={on}
      aria-label={label}
      title={label}
      disabled={disabled}
      className={on ? "switch switch--on" : "switch"}
      onClick={() => onChange(!on)}
    >
      <span className="switch__thumb" />
    </button>
  );
}
