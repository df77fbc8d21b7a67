import { useState, type KeyboardEvent } from "react";
import { parse_number } from "../../format";

export interface NumberSettingProps {
  id: string;
  value: number | null;
  min: number;
  max: number;
  /** The window's language, in which the typed number is read. */
  language: string;
  placeholder?: string;
  /** What an empty field saves. */
  empty: number | null;
  /** `held`: the number saved is not the one typed, as it had to be made whole or fit the range. */
  onCommit: (value: number | null, held: boolean) => void;
  /** What was typed is no number: nothing is saved. */
  onRefuse: (typed: string) => void;
  /** The user typed again. */
  onEdit: () => void;
}

/**
 * A whole number held to the field's range, since the back end refuses a fraction, a negative or an
 * oversized number outright instead of clamping it.
 */
function held_number(typed: number, min: number, max: number): number {
  return Math.min(Math.max(Math.round(typed), min), max);
}

/**
 * A number field that keeps what the user types while it has the focus and saves on Enter or when the
 * focus leaves; then it shows the stored value, which the back end may have clamped. Saving on every
 * keystroke would clamp the first digits typed (1 → 256) before the rest arrive. A text field, since a
 * number field reads "8.192" as a fraction and refuses "8,192" whatever the window's language.
 */
export function NumberSetting({ id, value, min, max, language, placeholder, empty, onCommit, onRefuse, onEdit }: NumberSettingProps) {
  const [draft, setDraft] = useState<string | null>(null);

  const commit = () => {
    if (draft === null) return;
    setDraft(null);
    const text = draft.trim();
    if (text === "" && empty === null) return onCommit(null, false);
    const typed = text === "" ? empty : parse_number(text, language);
    if (typed === null) return onRefuse(text);
    const next = held_number(typed, min, max);
    onCommit(next, next !== typed);
  };

  return (
    <input
      id={id}
      data-testid={id}
      className="input settings__number"
      type="text"
      inputMode="numeric"
      autoComplete="off"
      placeholder={placeholder}
      value={draft ?? (value === null ? "" : String(value))}
      onChange={(event) => {
        setDraft(event.target.value);
        onEdit();
      }}
      onKeyDown={(event: KeyboardEvent<HTMLInputElement>) => {
        if (event.key !== "Enter") return;
        event.preventDefault();
        commit();
      }}
      onBlur={commit}
    />
  );
}
