import { useEffect, useState } from "react";
import { get_settings, list_models } from "../../ipc/commands";
import type { ModelCard } from "../../ipc/types";

/**
 * While no model can answer: the model chosen in the settings, when it is installed and
 * loadable and the runtime is idle, and whether any model is installed at all (null: unknown).
 */
export function use_load_candidate(usable: boolean, idle: boolean) {
  const [candidate, setCandidate] = useState<ModelCard | null>(null);
  const [hasInstalledModel, setHasInstalledModel] = useState<boolean | null>(null);

  useEffect(() => {
    if (usable) {
      setCandidate(null);
      setHasInstalledModel(null);
      return;
    }
    let live = true;
    Promise.all([get_settings(), list_models()]).then(
      ([stored, cards]) => {
        if (!live) return;
        const chosen = cards.find((c) => c.id === stored.selected_model_id && c.installed && c.loadable);
        setCandidate(idle && chosen ? chosen : null);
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
  }, [usable, idle]);

  return { candidate, hasInstalledModel };
}
