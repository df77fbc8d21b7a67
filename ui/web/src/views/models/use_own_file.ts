import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useEvent } from "../../components/use_event";
import { choose_file, DIALOG_FILTERS, EVENTS } from "../../ipc/client";
import { cancel_import, import_gguf_model, inspect_gguf_file } from "../../ipc/commands";
import type { GgufFileInspection, ImportProgress } from "../../ipc/types";
import type { PanelText } from "./model_texts";

/** Whether a failed import was stopped by the user rather than failing. */
export function was_cancelled(error: unknown): boolean {
  const text = error instanceof Error && error.message ? error.message : String(error);
  return /cancelled/i.test(text);
}

/** The own-model panel's file part: choose, inspect, then copy into the models folder. */
export function useOwnFile(onAdded: () => Promise<void>) {
  const { t } = useTranslation();
  const [path, setPath] = useState<string | null>(null);
  const [inspection, setInspection] = useState<GgufFileInspection | null>(null);
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const [info, setInfo] = useState<PanelText | null>(null);
  const [error, setError] = useState<PanelText | null>(null);
  const [busy, setBusy] = useState(false);
  // One import runs at a time, so every payload while ours copies is ours.
  const copying = useRef(false);

  useEvent(EVENTS.import, (payload) => {
    if (copying.current) setProgress(payload);
  });

  const choose = async () => {
    let chosen: string | null;
    try {
      chosen = await choose_file(t("models.importDialogTitle"), [DIALOG_FILTERS.gguf]);
    } catch (failure) {
      setError({ failure });
      return;
    }
    if (chosen === null) return;
    setInfo(null);
    setError(null);
    setInspection(null);
    setPath(null);
    if (!chosen.toLowerCase().endsWith(".gguf")) {
      setError({ key: "models.notAGguf" });
      return;
    }
    setBusy(true);
    try {
      setInspection(await inspect_gguf_file(chosen));
      setPath(chosen);
    } catch (failure) {
      setError({ failure });
    } finally {
      setBusy(false);
    }
  };

  const add = async () => {
    if (path === null || inspection === null) return;
    setBusy(true);
    setError(null);
    copying.current = true;
    setProgress({ copied_bytes: 0, total_bytes: inspection.file_size_bytes });
    try {
      const model = await import_gguf_model(path);
      setInfo({ key: "models.ownAdded", values: { name: model.descriptor.name } });
      setInspection(null);
      setPath(null);
      await onAdded();
    } catch (failure) {
      if (was_cancelled(failure)) setInfo({ key: "models.ownCancelled" });
      else setError({ problem: failure });
    } finally {
      copying.current = false;
      setBusy(false);
      setProgress(null);
    }
  };

  // The running import then ends with its "cancelled" failure.
  const stop = () => void cancel_import().catch(() => undefined);

  return { inspection, progress, info, error, busy, choose, add, stop };
}
