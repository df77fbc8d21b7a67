import { useEffect, useRef, useState } from "react";
import { useEvent } from "../../components/use_event";
import { EVENTS } from "../../ipc/client";
import {
  cancel_download,
  download_model,
  get_hardware_report,
  get_settings,
  list_models,
  save_settings,
  select_model,
} from "../../ipc/commands";
import type { DownloadEvent, DownloadFailure, HardwareReport, ModelCard } from "../../ipc/types";
import { type DamagedModels, useDamagedModels } from "../../shell/damaged_models";
import { download_candidates, is_damaged, passed_over, propose_model, type OnboardingStep } from "./proposal";

// The failure itself is kept, so that its text follows a language switch.
type Problem = { error: unknown } | null;

/**
 * Records that the flow was seen and, when it ends with a model on disk, makes that model the chosen
 * one, so that the chat offers to load it. A failure is shown, but the way out is taken all the same.
 */
async function save_completed(model_id: string | null, fail: (error: unknown) => void): Promise<void> {
  if (model_id !== null) await select_model(model_id).catch(fail);
  try {
    const stored = await get_settings();
    await save_settings({ ...stored, onboarding_completed: true });
  } catch (error) {
    fail(error);
  }
}

/**
 * The first-run flow's state: the machine, the models, the chosen one and its download. A model whose
 * file the page knows to be damaged (the listing, or the start-up load's refusal, which may come later)
 * is never the chosen one: the next proposal takes its place.
 */
export function useOnboarding(onFinish: () => void, onSkip: () => void, damagedModels: DamagedModels) {
  const [step, setStep] = useState<OnboardingStep>("welcome");
  const [report, setReport] = useState<HardwareReport | null>(null);
  const [cards, setCards] = useState<ModelCard[]>([]);
  const [chosenId, setChosenId] = useState<string | null>(null);
  const [payload, setPayload] = useState<DownloadEvent | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [problem, setProblem] = useState<Problem>(null);
  const [failure, setFailure] = useState<DownloadFailure | null>(null);
  const [loading, setLoading] = useState(true);
  const [leaving, setLeaving] = useState(false);
  const damaged = useDamagedModels(damagedModels);
  // Events are judged against the choice at the moment they arrive, not at the last render.
  const chosen_now = useRef<string | null>(null);

  const fail = (error: unknown) => setProblem({ error });

  const choose = (id: string | null) => {
    if (id !== chosen_now.current) {
      // The last download state and failure belonged to the model chosen before.
      setPayload(null);
      setFailure(null);
    }
    chosen_now.current = id;
    setChosenId(id);
  };

  useEffect(() => {
    let live = true;
    Promise.all([get_hardware_report(), list_models()]).then(
      ([measured, listed]) => {
        if (!live) return;
        setReport(measured);
        setCards(listed);
        damagedModels.learn_listing(listed);
        choose(propose_model(listed, damagedModels.snapshot())?.id ?? null);
        setLoading(false);
      },
      (error: unknown) => {
        if (!live) return;
        fail(error);
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [damagedModels]);

  useEvent(EVENTS.download, (event) => {
    if (event.model_id !== chosen_now.current) return;
    setPayload(event);
    if (event.state === "done") {
      setDownloading(false);
      setStep("ready");
    } else if (event.state === "failed") {
      setDownloading(false);
      setFailure(event);
    } else if (event.state === "cancelled") {
      setDownloading(false);
    }
  });

  const picked = cards.find((card) => card.id === chosenId) ?? null;
  const chosen = picked && !is_damaged(picked, damaged) ? picked : propose_model(cards, damaged);
  // "You are ready" only with a model that can be loaded: installed, or just downloaded.
  const loadable =
    chosen !== null && (chosen.installed || (payload?.model_id === chosen.id && payload.state === "done"));

  const leave = (way_out: () => void, model_id: string | null) => {
    if (leaving) return;
    setLeaving(true);
    void save_completed(model_id, fail).then(way_out);
  };

  const download = () => {
    if (!chosen || downloading) return;
    if (chosen.installed) {
      setStep("ready");
      return;
    }
    // The events to follow are this model's, also when it took the place of one found damaged.
    choose(chosen.id);
    setDownloading(true);
    setProblem(null);
    setFailure(null);
    download_model(chosen.id).catch((error: unknown) => {
      setDownloading(false);
      fail(error);
    });
  };

  const cancel = () => {
    // The flag clears when the `cancelled` event arrives.
    if (chosen) cancel_download(chosen.id).catch(fail);
  };

  return {
    step: step === "ready" && !loadable ? "model" : step,
    setStep,
    report,
    cards,
    candidates: download_candidates(cards, damaged),
    chosen,
    passedOver: passed_over(cards, damaged),
    choose,
    payload,
    downloading,
    problem,
    failure,
    loading,
    leaving,
    download,
    cancel,
    skip: () => leave(onSkip, null),
    // The last step is reached only with the chosen model installed or just downloaded.
    finish: () => leave(onFinish, chosen?.id ?? null),
  };
}

export type OnboardingFlow = ReturnType<typeof useOnboarding>;
