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
 * new file downloaded, the model deleted, or, for what only a listing said (the file's size or
 * signature), a listing that no longer says so.
 */
export class DamagedModels {
  private ids: ReadonlySet<string> = new Set();
  // Those known only from a listing: a later listing is as good a judge of them.
  private readonly listed = new Set<string>();
  private readonly listeners = new Set<() => void>();

  found_damaged(id: string): void {
    this.listed.delete(id);
    this.set(new Set(this.ids).add(id));
  }

  /** What a listing says: an installed file no longer of the size it was installed with, or no GGUF file. */
  learn_listing(cards: readonly Pick<ModelCard, "id" | "installed" | "damaged">[]): void {
    const next = new Set(this.ids);
    for (const card of cards) {
      if (card.installed && card.damaged) {
        if (!next.has(card.id)) this.listed.add(card.id);
        next.add(card.id);
      } else if (this.listed.delete(card.id)) {
        next.delete(card.id);
      }
    }
    this.set(next);
  }

  /** The model changed, or was found sound. */
  forget(id: string): void {
    this.listed.delete(id);
    const rest = new Set(this.ids);
    rest.delete(id);
    this.set(rest);
  }

  // Arrow functions: React calls them without the object.
  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The same set until something changes, as React's external stores need. */
  readonly snapshot = (): ReadonlySet<string> => this.ids;

  // A new set only when its members change, so that React re-renders only then.
  private set(next: ReadonlySet<string>): void {
    if (next.size === this.ids.size && [...next].every((id) => this.ids.has(id))) return;
    this.ids = next;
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
