import type { Translate } from "../i18n/catalogues";
import { failure_cause, type FailureParts } from "../ipc/client";
import type { SpeechDownload } from "../ipc/types";

/** What a speech-download event that ended with an error says. */
export interface SpeechDownloadFailure {
  code: string | null;
  message: string;
  fields?: SpeechDownload["errorFields"];
}

export function speech_download_failure(payload: SpeechDownload): SpeechDownloadFailure {
  return { code: payload.errorCode ?? null, message: payload.error ?? "", fields: payload.errorFields };
}

/**
 * A failed speech-model download as failure notices show it: the sentence (`button` names the button
 * that tries again), the cause in the interface language, and the back end's text folded away.
 */
export function speech_download_parts(failure: SpeechDownloadFailure, button: string, t: Translate): FailureParts {
  const { code, message, fields } = failure;
  const text = code === "network" ? t("error.network") : t("voice.downloadFailed", { button });
  return { text, cause: failure_cause({ code: code ?? "", message, fields }, t), details: message || null };
}
