import type { ReactNode } from "react";

export interface KeyValueRow {
  label: ReactNode;
  value: ReactNode;
  mono?: boolean;
}

export function KeyValueList({ rows }: { rows: KeyValueRow[] }) {
  return (
    <dl className="kv-list">
      {rows.map((row, index) => (
        <div className="kv-list__row" key={index}>
          <dt>{row.label}</dt>
          <dd className={row.mono ? "mono" : undefined}>{row.value}</dd>
        </div>
      ))}
    </dl>
  );
}
