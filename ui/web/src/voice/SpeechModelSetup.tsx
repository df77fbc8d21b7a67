import { useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { FailureNotice } from "../components/FailureNotice";
import { useEvent } from "../components/use_event";
import { format_bytes } from "../format";
import type { Translate } from "../i18n/catalogues";
import { describe_failure, IpcError, SPEECH_DOWNLOAD_EVENT, type FailureParts } from "../ipc/client";
import {
  cancel_speech_model_download,
  download_speech_model,
  recommend_speech_model,
  select_speech_model,
  speech_models,
} from "../ipc/commands";
import type { SpeechModelInfo } from "../ipc/types";
import { speech_download_failure, speech_download_parts, type SpeechDownloadFailure } from "./speech_download_failure";
import { voice_failure_text } from "./voice_failure_text";

// Kept as the cause, so that the text follows a language switch.
type SetupFailure = { kind: "command"; error: unknown } | ({ kind: "download" } & SpeechDownloadFailure);

/** A plain sentence, the back end's explanation where it gives one, and its own text folded away. */
function setup_failure_parts(failure: SetupFailure, t: Translate): FailureParts {
  if (failure.kind === "command") {
    const voice = failure.error instanceof IpcError && failure.error.code.startsWith("voice.");
    return voice
      ? describe_failure(failure.error, t, { sentence: voice_failure_text(failure.error, t) })
      : describe_failure(failure.error, t, { explain: true });
  }
  return speech_download_parts(failure, t("common.retry"), t);
}

export interface SpeechModelSetupProps {
  onClose: () => void;
  /** A speech model is installed and selected. */
  onInstalled: () => void;
}

/** Proposes a speech model that fits, downloads it with progress and makes it the one used. */
export function SpeechModelSetup({ onClose, onInstalled }: SpeechModelSetupProps) {
  const { t, i18n } = useTranslation();
  const ids = useId();
  const [models, setModels] = useState<SpeechModelInfo[]>([]);
  const [chosenId, setChosenId] = useState<string | null>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const [error, setError] = useState<SetupFailure | null>(null);
  const [listenerReady, setListenerReady] = useState(false);
  const [fetching, setFetching] = useState<string | null>(null);
  const [retry, setRetry] = useState(0);
  // Nothing is called and nothing is set once the card has closed.
  const open = useRef(true);
  const fetching_now = useRef<string | null>(null);

  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  useEffect(() => {
    Promise.all([speech_models(), recommend_speech_model()]).then(
      ([listed, recommended]) => {
        if (!open.current) return;
        setModels(listed);
        setChosenId(recommended);
      },
      (failure: unknown) => open.current && setError({ kind: "command", error: failure }),
    );
  }, [retry]);

  const try_again = () => {
    setError(null);
    setListenerReady(false);
    setRetry((count) => count + 1);
  };

  const give_up = (failure: SetupFailure) => {
    fetching_now.current = null;
    setFetching(null);
    setProgress(null);
    setError(failure);
  };
  const command_failed = (failure: unknown) => give_up({ kind: "command", error: failure });

  const select = async (id: string) => {
    if (!open.current) return;
    try {
      await select_speech_model(id);
    } catch (failure) {
      if (open.current) command_failed(failure);
      return;
    }
    if (open.current) onInstalled();
  };

  useEvent(
    SPEECH_DOWNLOAD_EVENT,
    (payload) => {
      if (!open.current || payload.modelId !== fetching_now.current) return;
      if (!payload.done) setProgress(payload.percent);
      else if (payload.error) give_up({ kind: "download", ...speech_download_failure(payload) });
      else void select(payload.modelId);
    },
    (failure) => open.current && setError({ kind: "command", error: failure }),
    () => open.current && setListenerReady(true),
    retry,
  );

  const download = async () => {
    if (fetching_now.current || !chosenId) return;
    const id = chosenId;
    fetching_now.current = id;
    setFetching(id);
    setError(null);
    setProgress(0);
    try {
      const listed = await speech_models();
      if (!open.current) return;
      setModels(listed);
      if (listed.find((model) => model.id === id)?.installed) await select(id);
      else await download_speech_model(id);
    } catch (failure) {
      if (open.current) command_failed(failure);
    }
  };

  const cancel = async () => {
    if (fetching_now.current) {
      try {
        await cancel_speech_model_download();
      } catch (failure) {
        // The download may still be running: the card stays so that it can be followed.
        if (open.current) setError({ kind: "command", error: failure });
        return;
      }
      fetching_now.current = null;
      setFetching(null);
    }
    onClose();
  };

  const chosen = models.find((model) => model.id === chosenId) ?? null;
  const size_of = (model: SpeechModelInfo) => format_bytes(model.downloadBytes, i18n.language);

  return (
    <div className="speech-setup" role="group" aria-labelledby={`${ids}-title`} data-testid="speech-setup">
      <h3 className="speech-setup__title" id={`${ids}-title`}>
        {t("voice.setupTitle")}
      </h3>
      {error && <FailureNotice testId="speech-setup-error" failure={setup_failure_parts(error, t)} />}
      {error && !chosen && (
        <Button small data-testid="speech-setup-reload" onClick={try_again}>
          {t("common.retry")}
        </Button>
      )}
      {chosen ? (
        <>
          <p data-testid="speech-setup-consent">{t("voice.setupConsent", { name: chosen.name, size: size_of(chosen) })}</p>
          <details className="speech-setup__advanced">
            <summary>{t("voice.setupAdvanced")}</summary>
            <select
              className="select"
              aria-label={t("voice.model")}
              data-testid="speech-setup-choice"
              disabled={fetching !== null}
              value={chosen.id}
              onChange={(event) => setChosenId(event.target.value)}
            >
              {models.map((model) => (
                <option key={model.id} value={model.id}>{`${model.name} · ${size_of(model)}`}</option>
              ))}
            </select>
          </details>
          {progress !== null && (
            <p className="field__hint" aria-live="polite" data-testid="speech-setup-progress">
              {t("voice.downloading", { percent: Math.round(progress) })}
            </p>
          )}
          <Button
            variant="primary"
            icon="download"
            data-testid="speech-setup-download"
            disabled={!listenerReady || fetching !== null}
            onClick={() => void download()}
          >
            {error ? t("common.retry") : t("voice.setupDownload")}
          </Button>
        </>
      ) : (
        !error && <p className="muted">{t("common.loading")}</p>
      )}
      <Button data-testid="speech-setup-cancel" onClick={() => void cancel()}>
        {t("common.cancel")}
      </Button>
    </div>
  );
}
