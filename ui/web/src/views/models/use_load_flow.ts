import { useState } from "react";
import { IpcError } from "../../ipc/client";
import { get_runtime_status, list_models, plan_model_switch, start_runtime, switch_model } from "../../ipc/commands";
import type { ModelCard, RuntimeStatus, SwitchPlan } from "../../ipc/types";
import type { Models } from "./use_models";

export interface PendingSwitch {
  plan: SwitchPlan;
  acceptRisk: boolean;
}

/**
 * Loading a card through its verdict: the risk dialog for a model over the budget, the warning
 * for a tight one, the switch dialog when another model must stop first, then the load itself.
 */
export function useLoadFlow(models: Models, onRuntimeChange: (status: RuntimeStatus) => void) {
  const [riskPending, setRiskPending] = useState<ModelCard | null>(null);
  const [warningPending, setWarningPending] = useState<ModelCard | null>(null);
  const [switchPending, setSwitchPending] = useState<PendingSwitch | null>(null);

  /**
   * After any load or switch, failed or not, the shell hears the runtime's state and the cards are
   * read again: a switch that failed has already stopped the model that was loaded. A failure shows on
   * its card only then, as the action ends: once the user can read it, every action can be used again,
   * and a click the failure prompts is not taken by a button still disabled for the read.
   */
  const after_load = async (id: string, failure: { error: unknown } | null) => {
    const status = await get_runtime_status().catch(() => null);
    if (status) onRuntimeChange(status);
    await models.refresh();
    if (failure) models.fail_beside(id, failure.error);
  };

  /** The card as a fresh listing sees it, when that now asks for the risk to be accepted. */
  const needing_risk = async (id: string): Promise<ModelCard | null> => {
    const cards = await list_models().catch(() => null);
    const fresh = cards?.find((card) => card.id === id);
    return fresh?.needs_risk_confirmation ? fresh : null;
  };

  const load = async (card: ModelCard, acceptRisk = false, warned = false): Promise<void> => {
    if (card.needs_risk_confirmation && !acceptRisk) {
      setRiskPending(card);
      return;
    }
    if (card.needs_load_warning && !acceptRisk && !warned) {
      setWarningPending(card);
      return;
    }
    const refused: { card: ModelCard | null } = { card: null };
    // The plan is read under the card's key too, so that a second click cannot start a second load.
    await models.run(card.id, async () => {
      const plan = await plan_model_switch(card.id).catch(() => null);
      if (plan && plan.requires_unload && plan.from_model_id !== card.id) {
        setSwitchPending({ plan, acceptRisk });
        return;
      }
      let failure: { error: unknown } | null = null;
      try {
        await start_runtime(card.id, acceptRisk);
      } catch (error) {
        // The budget moved since the list was read: ask for the risk instead of reporting a failure.
        if (!acceptRisk && error instanceof IpcError && error.code === "insufficient_memory") {
          refused.card = await needing_risk(card.id);
          if (refused.card) return;
        }
        failure = { error };
      }
      await after_load(card.id, failure);
    });
    if (refused.card) {
      await models.refresh();
      setRiskPending(refused.card);
    }
  };

  const confirm_risk = () => {
    const card = riskPending;
    setRiskPending(null);
    if (card) void load(card, true);
  };

  const confirm_warning = () => {
    const card = warningPending;
    setWarningPending(null);
    if (card) void load(card, false, true);
  };

  const confirm_switch = () => {
    const pending = switchPending;
    setSwitchPending(null);
    if (!pending) return;
    const { plan, acceptRisk } = pending;
    void models.run(plan.to_model_id, async () => {
      let failure: { error: unknown } | null = null;
      try {
        await switch_model(plan.to_model_id, plan.generations_in_flight > 0, acceptRisk);
      } catch (error) {
        failure = { error };
      }
      await after_load(plan.to_model_id, failure);
    });
  };

  return {
    load,
    riskPending,
    warningPending,
    switchPending,
    confirm_risk,
    confirm_warning,
    confirm_switch,
    cancel_risk: () => setRiskPending(null),
    cancel_warning: () => setWarningPending(null),
    cancel_switch: () => setSwitchPending(null),
  };
}
