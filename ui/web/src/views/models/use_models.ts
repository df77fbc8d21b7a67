import { useEffect, useEffectEvent, useState } from "react";
import { useEvent } from "../../components/use_event";
import { EVENTS, IpcError } from "../../ipc/client";
import {
  get_hardware_report,
  get_model_recommendations,
  get_partial_download,
  get_runtime_diagnostics,
  list_models,
} from "../../ipc/commands";
import type {
  DownloadEvent,
  HardwareReport,
  ModelCard,
  ModelRecommendation,
  PartialDownload,
  RuntimeDiagnostics,
} from "../../ipc/types";
import type { DamagedModels } from "../../shell/damaged_models";

/** The busy key of the actions on the runtime itself (stop, restart). */
export const RUNTIME_KEY = "__runtime";

const DOWNLOADING_STATES: readonly DownloadEvent["state"][] = ["queued", "downloading", "verifying"];

export function is_downloading(event: DownloadEvent | undefined): boolean {
  return event !== undefined && DOWNLOADING_STATES.includes(event.state);
}

// The banner keeps the failure itself, so that its text follows a language switch.
type Banner = { error: unknown } | null;
// A failed load, switch or re-check, shown on the card whose button asked for it.
export type CardAction = "load" | "verify";
export type CardFailure = { id: string; error: unknown; action: CardAction } | null;

/**
 * What the models view reads and keeps: the four reads of a refresh, the partial downloads,
 * the last download state of every model, the error banner and the one action that runs; and what
 * it learns of a model's file, for the page (`damaged`).
 */
export function useModels(damaged: DamagedModels) {
  const [cards, setCards] = useState<ModelCard[] | null>(null);
  const [recommendations, setRecommendations] = useState<ModelRecommendation[]>([]);
  const [diagnostics, setDiagnostics] = useState<RuntimeDiagnostics | null>(null);
  const [report, setReport] = useState<HardwareReport | null>(null);
  const [partials, setPartials] = useState<Record<string, PartialDownload>>({});
  const [downloads, setDownloads] = useState<Record<string, DownloadEvent>>({});
  const [banner, setBanner] = useState<Banner>(null);
  const [cardFailure, setCardFailure] = useState<CardFailure>(null);
  const [busyKey, setBusyKey] = useState<string | null>(null);

  const fail = (error: unknown) => setBanner({ error });

  /** A failing read keeps what is on screen and shows the failure above it. */
  const refresh = async (): Promise<void> => {
    let fresh: ModelCard[];
    try {
      const read = await Promise.all([
        list_models(),
        get_runtime_diagnostics(),
        get_model_recommendations(),
        get_hardware_report(),
      ]);
      fresh = read[0];
      damaged.learn_listing(fresh);
      setCards(fresh);
      setDiagnostics(read[1]);
      setRecommendations(read[2]);
      setReport(read[3]);
      setBanner(null);
    } catch (error) {
      fail(error);
      return;
    }
    const offered = fresh.filter((card) => !card.installed && card.downloadable);
    try {
      const answers = await Promise.all(offered.map((card) => get_partial_download(card.id)));
      const next: Record<string, PartialDownload> = {};
      answers.forEach((answer, index) => {
        if (answer) next[offered[index].id] = answer;
      });
      setPartials(next);
    } catch (error) {
      fail(error);
    }
  };

  // The first read; `refresh` is a new function each render and is not a reason to read again.
  const first_read = useEffectEvent(() => void refresh());
  // eslint-disable-next-line react-hooks/set-state-in-effect -- refresh sets state only after its first await
  useEffect(() => first_read(), []);

  const forget_partial = (id: string) =>
    setPartials((known) => {
      const { [id]: _gone, ...rest } = known;
      return rest;
    });

  /** A stopped download keeps what it received: its card offers Resume, Start over and Discard at once. */
  const read_partial = async (id: string) => {
    try {
      const partial = await get_partial_download(id);
      if (partial) setPartials((known) => ({ ...known, [id]: partial }));
      else forget_partial(id);
    } catch (error) {
      fail(error);
    }
  };

  useEvent(EVENTS.download, (payload) => {
    setDownloads((states) => ({ ...states, [payload.model_id]: payload }));
    // A new file: what was found of the old one no longer holds.
    if (payload.state === "done") damaged.forget(payload.model_id);
    // A finished or failed download changes the card and its resume offer; a cancelled one only the offer.
    if (payload.state === "done" || payload.state === "failed") void refresh();
    else if (payload.state === "cancelled") void read_partial(payload.model_id);
  });

  /** Runs one action under `key`; a failure goes to the banner and the action yields false. */
  const run = async (key: string, body: () => Promise<void>): Promise<boolean> => {
    setBusyKey(key);
    setBanner(null);
    setCardFailure(null);
    try {
      await body();
      return true;
    } catch (error) {
      fail(error);
      return false;
    } finally {
      setBusyKey(null);
    }
  };

  return {
    cards,
    setCards,
    recommendations,
    diagnostics,
    report,
    partials,
    downloads,
    banner,
    cardFailure,
    busyKey,
    refresh,
    run,
    fail,
    fail_beside: (id: string, error: unknown, action: CardAction = "load") => {
      if (error instanceof IpcError && error.code === "model_damaged") damaged.found_damaged(id);
      setCardFailure({ id, error, action });
    },
    damaged,
    forget_partial,
  };
}

export type Models = ReturnType<typeof useModels>;
