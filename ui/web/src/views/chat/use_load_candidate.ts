import { useEffect, useEffectEvent, useState } from "react";
import { IpcError } from "../../ipc/client";
import { get_runtime_status, get_settings, list_models, start_runtime } from "../../ipc/commands";
import type { ModelCard, RuntimeStatus } from "../../ipc/types";
import { type DamagedModels, useDamagedModels } from "../../shell/damaged_models";
import type { Banners } from "./use_banners";

export interface LoadCandidateInputs {
  usable: boolean;
  /** No model is loading or loaded: nothing loaded yet, or the runtime failed (a server that stopped). */
  vacant: boolean;
  damagedModels: DamagedModels;
  onGoToModels: () => void;
  onRuntimeChange: (status: RuntimeStatus) => void;
  banners: Banners;
}

/**
 * While no model can answer: the model chosen in the settings, when it is installed and loadable
 * and no other model is on its way (the runtime idle, or failed: a model whose server stopped is
 * offered again), and whether any model is installed at all (null: unknown); and the action that
 * loads that model. A model whose file is known to be damaged (from this listing or anything the
 * page found before) is not offered: loading it cannot work until it is checked or replaced in Models.
 */
export function useLoadCandidate(inputs: LoadCandidateInputs) {
  const { usable, vacant, damagedModels, onGoToModels, onRuntimeChange, banners } = inputs;
  const [candidate, setCandidate] = useState<ModelCard | null>(null);
  const [hasInstalledModel, setHasInstalledModel] = useState<boolean | null>(null);
  const [loading, setLoading] = useState(false);
  const damaged = useDamagedModels(damagedModels);
  const [wasUsable, setWasUsable] = useState(usable);

  // Once a model can answer, what was found before is forgotten: the next time none can, it is unknown again.
  if (usable !== wasUsable) {
    setWasUsable(usable);
    if (usable) {
      setCandidate(null);
      setHasInstalledModel(null);
    }
  }

  const know_models = useEffectEvent((cards: ModelCard[]) => banners.know_models(cards));
  useEffect(() => {
    if (usable) return;
    let live = true;
    Promise.all([get_settings(), list_models()]).then(
      ([stored, cards]) => {
        if (!live) return;
        know_models(cards);
        damagedModels.learn_listing(cards);
        const chosen = cards.find((c) => c.id === stored.selected_model_id && c.installed && c.loadable);
        setCandidate(vacant && chosen ? chosen : null);
        setHasInstalledModel(cards.some((c) => c.installed));
      },
      () => {
        if (!live) return;
        setCandidate(null);
        setHasInstalledModel(null);
      },
    );
    return () => {
      live = false;
    };
  }, [usable, vacant, damagedModels]);

  // Whoever learnt it (this listing, a load, the shell, Models), a damaged file is not offered; it is
  // again once the page forgets it.
  const offered = candidate && !damaged.has(candidate.id) ? candidate : null;

  const load = async () => {
    if (!offered) return;
    setLoading(true);
    banners.clear();
    try {
      const cards = await list_models();
      banners.know_models(cards);
      damagedModels.learn_listing(cards);
      const card = cards.find((c) => c.id === offered.id);
      // Anything that needs the user's consent is asked in the models view.
      if (!card || !card.installed || !card.loadable || card.needs_risk_confirmation || card.needs_load_warning) {
        onGoToModels();
        return;
      }
      try {
        await start_runtime(card.id, false);
      } catch (error) {
        banners.load_failed(error);
        if (error instanceof IpcError && error.code === "model_damaged") damagedModels.found_damaged(card.id);
      }
      onRuntimeChange(await get_runtime_status());
    } catch (error) {
      banners.fail(error);
    } finally {
      setLoading(false);
    }
  };

  return { candidate: offered, hasInstalledModel, loading, load };
}
