import { useEffect, useRef, type ReactNode } from "react";

/**
 * The outcome of an action (a re-check, a failed load or download), placed beside the button that
 * asked for it and brought into view each time a new one arrives, should a refresh have moved it.
 * A null outcome is none yet: nothing is brought into view for it.
 */
export function InView({ outcome, children }: { outcome: unknown; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (outcome !== null) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [outcome]);
  return <div ref={ref}>{children}</div>;
}
