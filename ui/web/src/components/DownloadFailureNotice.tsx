import { useTranslation } from "react-i18next";
import { download_failure_text } from "../ipc/client";
import { FailureNotice } from "./FailureNotice";

/** A failed model download: what happened in words, and the back end's own text folded away. */
export function DownloadFailureNotice({ code, message, button }: { code: string; message: string; button: string }) {
  const { t } = useTranslation();
  const failure = { text: download_failure_text(code, message, button, t), cause: null, details: message || null };
  return <FailureNotice failure={failure} testId="download-failure" />;
}
