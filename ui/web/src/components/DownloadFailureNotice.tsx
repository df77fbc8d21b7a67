import { useTranslation } from "react-i18next";
import { download_failure_cause, download_failure_text } from "../ipc/client";
import type { DownloadFailure } from "../ipc/types";
import { FailureNotice } from "./FailureNotice";

/** A failed model download: what happened in words, its cause, and the back end's own text folded away. */
export function DownloadFailureNotice({ failure, button }: { failure: DownloadFailure; button: string }) {
  const { t } = useTranslation();
  const parts = {
    text: download_failure_text(failure, button, t),
    cause: download_failure_cause(failure, t),
    details: failure.message || null,
  };
  return <FailureNotice failure={parts} testId="download-failure" />;
}
