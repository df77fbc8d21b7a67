import { useState, type KeyboardEvent } from "react";

export interface NumberSettingProps {
  id: string;
  value: number | null;
  min: number;
  max: number;
  step?: number;
  placeholder?: string;
  /** What an empty field saves. */
  empty: number | null;
  onCommit: (value: number | null) => void;
}

/**
 * The number a field saves for what was typed: a whole number held to the field's range, since the
 * back end refuses a fraction, a negative or an oversized number outright instead of clamping it.
 * Nothing for text that is no number.
 */
function held_number(typed: number, min: number, max: number): number | undefined {
  if (Number.isNaN(typed)) return undefined;
  return Math.min(Math.max(Math.round(typed), min), max);
}

/**
 * A number field that keeps what the user types while it has the focus and saves on Enter or
 * when the focus leaves; then it shows the stored value, which the back end may have clamped.
 * Saving on every keystroke would clamp the first digits typed (1 → 256) before the rest arrive.
 */
export function NumberSetting({ id, value, min, max, step, placeholder, empty, onCommit }: NumberSettingProps) {
  const [draft, setDraft] = useState<string | null>(null);

  const commit = (input: HTMLInputElement) => {
    if (draft === null) return;
    setDraft(null);
    // Text the field cannot read as a number is not saved; the stored value comes back.
    if (input.validity?.badInput) return;
    const text = draft.trim();
    const next = text === "" ? empty : held_number(Number(text), min, max);
    if (next !== undefined && next !== value) onCommit(next);
  };

  return (
    <input
      id={id}
      data-testid={id}
      className="input settings__number"
      type="number"
      inputMode="numeric"
      min={min}
      max={max}
      step={step}
      placeholder={placeholder}
      value={draft ?? (value === null ? "" : String(value))}
      onChange={(event) => setDraft(event.target.value)}
      onKeyDown={(event: KeyboardEvent<HTMLInputElement>) => {
        if (event.key !== "Enter") return;
        event.preventDefault();
        commit(event.currentTarget);
      }}
      onBlur={(event) => commit(event.currentTarget)}
    />
  );
}
