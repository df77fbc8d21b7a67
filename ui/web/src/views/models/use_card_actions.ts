import { useState } from "react";
import {
  cancel_download,
  delete_model,
  discard_partial_download,
  download_model,
  get_runtime_status,
  plan_model_load,
  restart_runtime,
  stop_runtime,
  verify_model,
} from "../../ipc/commands";
import type { LoadPlan, ModelCard, RuntimeStatus, Verification } from "../../ipc/types";
import { RUNTIME_KEY, type Models } from "./use_models";

export type CardDialog = { kind: "download" | "delete" | "discard"; card: ModelCard };

function without<T>(map: Record<string, T>, id: string): Record<string, T> {
  const { [id]: _gone, ...rest } = map;
  return rest;
}

/** The card actions besides loading, the runtime's stop and restart, and the card dialogs. */
export function useCardActions(models: Models, onRuntimeChange: (status: RuntimeStatus) => void) {
  const [plans, setPlans] = useState<Record<string, LoadPlan>>({});
  const [verifications, setVerifications] = useState<Record<string, Verification>>({});
  const [dialog, setDialog] = useState<CardDialog | null>(null);
  const { run, refresh, forget_partial } = models;

  const fetch_model = (id: string, restart: boolean) => run(id, async () => void (await download_model(id, restart)));

  const restart = async () => {
    await restart_runtime();
    onRuntimeChange(await get_runtime_status());
    await refresh();
  };

  return {
    plans,
    verifications,
    dialog,
    ask: (kind: CardDialog["kind"], card: ModelCard) => setDialog({ kind, card }),
    close_dialog: () => setDialog(null),

    /** Confirms the open dialog. */
    confirm: () => {
      const open = dialog;
      setDialog(null);
      if (!open) return;
      const id = open.card.id;
      if (open.kind === "download") void fetch_model(id, false);
      else if (open.kind === "discard")
        void run(id, async () => {
          await discard_partial_download(id);
          forget_partial(id);
        });
      else
        void run(id, async () => {
          await delete_model(id);
          // What was measured of the deleted file no longer describes anything on disk.
          setPlans((known) => without(known, id));
          setVerifications((known) => without(known, id));
          models.damaged.forget(id);
          onRuntimeChange(await get_runtime_status());
          await refresh();
        });
    },

    resume: (card: ModelCard) => void fetch_model(card.id, false),
    start_over: (card: ModelCard) =>
      void run(card.id, async () => {
        try {
          await download_model(card.id, true);
        } finally {
          forget_partial(card.id);
        }
      }),
    cancel: (card: ModelCard) => void cancel_download(card.id).catch(() => undefined),
    inspect: (card: ModelCard) =>
      void run(card.id, async () => {
        const plan = await plan_model_load(card.id);
        setPlans((known) => ({ ...known, [card.id]: plan }));
      }),
    // The outcome, or why there is none, goes on the card whose Re-check was pressed, once the cards are
    // read again: shown before, it would be brought into view and then moved by the new listing.
    verify: (card: ModelCard) =>
      void run(card.id, async () => {
        const checked = await verify_model(card.id).then(
          (outcome) => ({ outcome }),
          (error: unknown) => ({ error }),
        );
        await refresh();
        if ("outcome" in checked) {
          setVerifications((known) => ({ ...known, [card.id]: checked.outcome }));
          if (checked.outcome.result === "mismatch") models.damaged.found_damaged(card.id);
          else models.damaged.forget(card.id);
        } else {
          setVerifications((known) => without(known, card.id));
          models.fail_beside(card.id, checked.error, "verify");
        }
      }),

    stop_runtime: () =>
      void run(RUNTIME_KEY, async () => {
        onRuntimeChange(await stop_runtime());
        await refresh();
      }),
    restart_runtime: () => void run(RUNTIME_KEY, restart),
    /** After a runtime check: the shell hears the status, the view reads afresh. */
    after_check: async () => {
      const status = await get_runtime_status().catch(() => null);
      if (status) onRuntimeChange(status);
      await refresh();
    },
  };
}

export type CardActions = ReturnType<typeof useCardActions>;
