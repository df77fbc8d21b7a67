import type { ReactNode } from "react";

/** The frame every view shares: a header and a body that scrolls on its own. */
export function ViewFrame({
  title,
  subtitle,
  actions,
  children,
}: {
  title: string;
  subtitle?: string;
  /** Shown on the right of the header. */
  actions?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <section className="view">
      <header className="view__header">
        <div className="view__heading">
          <h1 className="view__title">{title}</h1>
          {subtitle && <p className="view__subtitle">{subtitle}</p>}
        </div>
        {actions && <div className="view__actions">{actions}</div>}
      </header>
      <div className="view__body">{children}</div>
    </section>
  );
}
