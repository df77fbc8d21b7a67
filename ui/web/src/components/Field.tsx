import type { ReactNode } from "react";

/** A setting's row: its name and hint beside its control, and under both what came of changing it. */
export function Field({
  name,
  hint,
  control,
  id,
  outcome,
}: {
  name: ReactNode;
  hint?: ReactNode;
  control: ReactNode;
  id?: string;
  outcome?: ReactNode;
}) {
  return (
    <div className="field">
      <div className="field__text">
        {id ? (
          <label className="field__name" htmlFor={id}>
            {name}
          </label>
        ) : (
          <span className="field__name">{name}</span>
        )}
        {hint && <p className="field__hint">{hint}</p>}
      </div>
      <div className="field__control">{control}</div>
      {outcome && <div className="field__outcome">{outcome}</div>}
    </div>
  );
}
