import { useTranslation } from "react-i18next";
import { download_failure_text } from "../ipc/client";
import { Notice } from "./Notice";

/** A failed model download: what happened in words, and the back end's own text folded away. */
export function DownloadFailureNotice({ code, message, button }: { code: string; message: string; button: string }) {
  const { t } = useTranslation();
  return (
    <Notice tone="danger">
      <span data-testid="download-failure">{download_failure_text(code, message, button, t)}</span>
      {message !== "" && (
        <details className="technical-details">
          <summary>{t("runtime.check.details")}</summary>
          <code>{message}</code>
        </details>
      )}
    </Notice>
  );
}
