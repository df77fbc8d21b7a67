import { useEffect, useEffectEvent } from "react";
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
  // The latest callbacks, without subscribing afresh when they change.
  const deliver = useEffectEvent((payload: EventPayloads[N]) => handler(payload));
  const failed = useEffectEvent((error: unknown) => on_error?.(error));
  const ready = useEffectEvent(() => on_ready?.());

  useEffect(() => {
    let gone = false;
    let stop: (() => void) | null = null;
    listen_event(name, (payload) => {
      if (!gone) deliver(payload);
    }).then(
      (unsubscribe) => {
        if (gone) {
          unsubscribe();
          return;
        }
        stop = unsubscribe;
        ready();
      },
      (error) => {
        if (!gone) failed(error);
      },
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [name, renew]);
}
