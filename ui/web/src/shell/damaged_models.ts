import { useSyncExternalStore } from "react";
import type { FailureRecord } from "../ipc/causes";
import type { ModelCard } from "../ipc/types";

/**
 * The model a failure says is damaged: a damaged-file failure names its model (`model_id`). A
 * dormant model's refused load, such as the start-up load of the last model, reaches the page only
 * as the runtime's failed status, so this is how the page learns which file that was.
 */
export function damaged_model_of(failure: FailureRecord): string | null {
  const id = failure.fields?.model_id;
  return failure.code === "model_damaged" && typeof id === "string" && id !== "" ? id : null;
}

/**
 * The models whose file the page has found damaged: a load refused as damaged (the start-up load's
 * too), a Re-check that confirmed it, a listing that marks the file `damaged`. The shell keeps it for
 * as long as the page lives, so that a view shown again does not offer to load such a model as if
 * nothing were known; it is forgotten when the model changes: a Re-check or a load that succeeds, a
 * new file downloaded, or the model deleted.
 */
export class DamagedModels {
  private ids: ReadonlySet<string> = new Set();
  private readonly listeners = new Set<() => void>();

  found_damaged(id: string): void {
    this.add([id]);
  }

  /** What a listing says: an installed model whose file is no longer the size it was installed with. */
  learn_listing(cards: readonly Pick<ModelCard, "id" | "installed" | "damaged">[]): void {
    this.add(cards.filter((card) => card.installed && card.damaged).map((card) => card.id));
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

  private add(ids: readonly string[]): void {
    const fresh = ids.filter((id) => !this.ids.has(id));
    if (fresh.length === 0) return;
    this.ids = new Set([...this.ids, ...fresh]);
    this.changed();
  }

  private changed(): void {
    for (const listener of this.listeners) listener();
  }
}

/** The damaged models' ids; the caller re-renders when they change. */
export function useDamagedModels(store: DamagedModels): ReadonlySet<string> {
  return useSyncExternalStore(store.subscribe, store.snapshot);
}
