import { useEffect, useRef, type ReactNode } from "react";

/**
 * The outcome of an action (a re-check, a failed load or download), placed beside the button that
 * asked for it and brought into view each time a new one arrives, should a refresh have moved it.
 */
export function InView({ outcome, children }: { outcome: unknown; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => ref.current?.scrollIntoView?.({ block: "nearest" }), [outcome]);
  return <div ref={ref}>{children}</div>;
}
