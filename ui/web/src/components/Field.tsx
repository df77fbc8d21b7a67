import type { ReactNode } from "react";

export function Field({ name, hint, control, id }: { name: ReactNode; hint?: ReactNode; control: ReactNode; id?: string }) {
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
    </div>
  );
}
