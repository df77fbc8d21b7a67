import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Badge } from "../../components/Badge";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { Field } from "../../components/Field";
import { Notice } from "../../components/Notice";
import { useEvent } from "../../components/use_event";
import { format_bytes } from "../../format";
import { FailureNotice } from "../../components/FailureNotice";
import { InView } from "../../components/InView";
import { describe_failure, SPEECH_DOWNLOAD_EVENT } from "../../ipc/client";
import {
  cancel_speech_model_download,
  delete_speech_model,
  download_speech_model,
  speech_models,
  voice_status,
} from "../../ipc/commands";
import type { AppSettings, SpeechModelInfo, VoiceStatus } from "../../ipc/types";
import {
  speech_download_failure,
  speech_download_parts,
  type SpeechDownloadFailure,
} from "../../voice/speech_download_failure";

export const VOICE_LANGUAGES: readonly AppSettings["voice_language"][] = ["auto", "en", "de", "ru", "uk"];
const LANGUAGE_LABELS: Record<AppSettings["voice_language"], string> = {
  auto: "voice.languageAuto",
  en: "voice.languageEn",
  de: "voice.languageDe",
  ru: "voice.languageRu",
  uk: "voice.languageUk",
};

// Kept as causes, so that their texts follow a language switch; shown beside the row of the speech
// model whose button led to it (`modelId`), else at the top of the card.
type Problem = { modelId: string | null } & (
  | { kind: "failure"; error: unknown }
  | ({ kind: "download" } & SpeechDownloadFailure)
);

function mic_key(present: boolean | null | undefined): string {
  if (present === true) return "voice.micFound";
  if (present === false) return "voice.micMissing";
  return "voice.micUnknown";
}

export interface VoiceSettingsCardProps {
  voiceLanguage: AppSettings["voice_language"];
  platform: string | null;
  language: string;
  onVoiceLanguage: (value: AppSettings["voice_language"]) => void;
  /** What came of the last change of the recognition language, shown under it. */
  languageOutcome?: ReactNode;
}

export function VoiceSettingsCard({ voiceLanguage, platform, language, onVoiceLanguage, languageOutcome }: VoiceSettingsCardProps) {
  const { t } = useTranslation();
  const [status, setStatus] = useState<VoiceStatus | null>(null);
  const [models, setModels] = useState<SpeechModelInfo[]>([]);
  const [progress, setProgress] = useState<Record<string, number>>({});
  const [problem, setProblem] = useState<Problem | null>(null);
  const [removing, setRemoving] = useState<SpeechModelInfo | null>(null);
  const live = useRef(true);

  const reload = useCallback(() => {
    voice_status().then(
      (found) => live.current && setStatus(found),
      () => live.current && setStatus(null),
    );
    speech_models().then(
      (found) => live.current && setModels(found),
      () => live.current && setModels([]),
    );
  }, []);

  useEffect(() => {
    live.current = true;
    reload();
    return () => {
      live.current = false;
    };
  }, [reload]);

  const forget_progress = (id: string) =>
    setProgress((current) => Object.fromEntries(Object.entries(current).filter(([key]) => key !== id)));

  useEvent(SPEECH_DOWNLOAD_EVENT, (payload) => {
    if (!payload.done) {
      setProgress((current) => ({ ...current, [payload.modelId]: payload.percent }));
      return;
    }
    forget_progress(payload.modelId);
    if (payload.error) setProblem({ kind: "download", modelId: payload.modelId, ...speech_download_failure(payload) });
    reload();
  });

  const fail = (modelId: string | null) => (error: unknown) => setProblem({ kind: "failure", modelId, error });

  const download = (id: string) => {
    setProblem(null);
    setProgress((current) => ({ ...current, [id]: 0 }));
    download_speech_model(id).catch((error: unknown) => {
      fail(id)(error);
      forget_progress(id);
    });
  };

  const remove = () => {
    const target = removing;
    setRemoving(null);
    if (target) delete_speech_model(target.id).then(reload, fail(target.id));
  };

  const problem_notice = problem && (
    <InView outcome={problem}>
      <FailureNotice
        testId="voice-settings-error"
        failure={
          problem.kind === "download"
            ? speech_download_parts(problem, t("voice.download"), t)
            : describe_failure(problem.error, t)
        }
      />
    </InView>
  );
  const beside_model = problem !== null && models.some((model) => model.id === problem.modelId);

  if (status && !status.backendAvailable) {
    return (
      <div className="card" data-testid="voice-card">
        <h2 className="card__title">{t("voice.title")}</h2>
        <Notice>{t("voice.unavailable")}</Notice>
      </div>
    );
  }

  return (
    <div className="card" data-testid="voice-card">
      <h2 className="card__title">{t("voice.title")}</h2>
      <p className="field__hint">{t("voice.subtitle")}</p>
      {!beside_model && problem_notice}
      <Field
        name={t("voice.language")}
        hint={t("voice.languageHint")}
        id="voice-language"
        outcome={languageOutcome}
        control={
          <select
            id="voice-language"
            className="select"
            value={voiceLanguage}
            onChange={(event) => onVoiceLanguage(event.target.value as AppSettings["voice_language"])}
          >
            {VOICE_LANGUAGES.map((code) => (
              <option key={code} value={code}>
                {t(LANGUAGE_LABELS[code])}
              </option>
            ))}
          </select>
        }
      />
      <Field
        name={t("voice.microphone")}
        hint={t(platform === "macos" ? "voice.micHowToAllowMac" : "voice.micHowToAllow")}
        control={<span>{t(mic_key(status?.microphonePresent))}</span>}
      />
      <p className="field__hint">{t("voice.modelHint")}</p>
      <p className="field__hint">{t("voice.offline")}</p>
      {models.map((model) => {
        const percent = progress[model.id];
        return (
          <div className="settings__speech-model" key={model.id} data-testid="speech-model" data-model-id={model.id}>
            <div className="settings__speech-head">
              <strong>{model.name}</strong>
              {model.installed && <Badge tone="positive">{t("voice.installed")}</Badge>}
              <span className="settings__spacer" />
              {model.installed ? (
                <Button small variant="danger" onClick={() => setRemoving(model)}>
                  {t("voice.remove")}
                </Button>
              ) : percent !== undefined ? (
                <>
                  <span>{t("voice.downloading", { percent: Math.round(percent) })}</span>
                  <Button small onClick={() => cancel_speech_model_download().catch(fail(model.id))}>
                    {t("voice.cancelDownload")}
                  </Button>
                </>
              ) : (
                <Button small variant="primary" data-testid="speech-model-download" onClick={() => download(model.id)}>
                  {t("voice.download")}
                </Button>
              )}
            </div>
            <p className="field__hint">
              {[
                t("voice.downloadSize", { size: format_bytes(model.downloadBytes, language) }),
                t("voice.diskSize", { size: format_bytes(model.diskBytes, language) }),
                t("voice.memorySize", { size: format_bytes(model.runtimeBytes, language) }),
                t("voice.licence", { licence: model.licence }),
                t("voice.checksum"),
              ].join(" · ")}
            </p>
            {beside_model && problem.modelId === model.id && problem_notice}
          </div>
        );
      })}
      {removing && (
        <ConfirmDialog
          title={removing.name || t("voice.model")}
          body={t("voice.removeConfirm")}
          confirmLabel={t("voice.remove")}
          cancelLabel={t("common.cancel")}
          onConfirm={remove}
          onCancel={() => setRemoving(null)}
        />
      )}
    </div>
  );
}
