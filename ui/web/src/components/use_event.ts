import { useEffect, useRef } from "react";
import { listen_event, type EventName, type EventPayloads } from "../ipc/client";

/**
 * Subscribes while the component is mounted. A subscription confirmed after the component
 * has gone is ended at once. `on_error` hears a failed subscription, `on_ready` a confirmed one.
 * A change of `renew` subscribes afresh.
 */
export function useEvent<N extends EventName>(
  name: N,
  handler: (payload: EventPayloads[N]) => void,
  on_error?: (error: unknown) => void,
  on_ready?: () => void,
  renew: unknown = null,
): void {
  const current = useRef(handler);
  current.current = handler;
  const failed = useRef(on_error);
  failed.current = on_error;
  const ready = useRef(on_ready);
  ready.current = on_ready;

  useEffect(() => {
    let gone = false;
    let stop: (() => void) | null = null;
    listen_event(name, (payload) => {
      if (!gone) current.current(payload);
    }).then(
      (unsubscribe) => {
        if (gone) {
          unsubscribe();
          return;
        }
        stop = unsubscribe;
        ready.current?.();
      },
      (error) => {
        if (!gone) failed.current?.(error);
      },
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [name, renew]);
}
