import { useSyncExternalStore } from "react";

/**
 * The models whose file the page has found damaged (a load refused as damaged, a Re-check that
 * confirmed it). The shell keeps it for as long as the page lives, so that a view shown again does
 * not offer to load such a model as if nothing were known; it is forgotten when the model changes:
 * a Re-check or a load that succeeds, a new file downloaded, or the model deleted.
 */
export class DamagedModels {
  private ids: ReadonlySet<string> = new Set();
  private readonly listeners = new Set<() => void>();

  found_damaged(id: string): void {
    if (this.ids.has(id)) return;
    this.ids = new Set(this.ids).add(id);
    this.changed();
  }

  /** The model changed, or was found sound. */
  forget(id: string): void {
    if (!this.ids.has(id)) return;
    const rest = new Set(this.ids);
    rest.delete(id);
    this.ids = rest;
    this.changed();
  }

  // Arrow functions: React calls them without the object.
  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The same set until something changes, as React's external stores need. */
  readonly snapshot = (): ReadonlySet<string> => this.ids;

  private changed(): void {
    for (const listener of this.listeners) listener();
  }
}

/** The damaged models' ids; the caller re-renders when they change. */
export function useDamagedModels(store: DamagedModels): ReadonlySet<string> {
  return useSyncExternalStore(store.subscribe, store.snapshot);
}
