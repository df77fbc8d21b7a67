import { useLayoutEffect, useRef, type RefObject } from "react";

/**
 * The value of the last committed render, for code that runs after an await or from a late
 * callback, where the value its own render saw may be stale. Effects use `useEffectEvent`.
 */
export function useLatest<T>(value: T): RefObject<T> {
  const latest = useRef(value);
  useLayoutEffect(() => {
    latest.current = value;
  });
  return latest;
}
