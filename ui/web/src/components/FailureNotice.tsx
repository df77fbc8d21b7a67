import { useTranslation } from "react-i18next";
import type { FailureParts } from "../ipc/client";
import { Notice } from "./Notice";

/**
 * A failure as every view shows it: the plain sentence, the back end's cause where it explains
 * one, and the raw text folded under "Technical details".
 */
export function FailureNotice({ failure, testId }: { failure: FailureParts; testId?: string }) {
  const { t } = useTranslation();
  return (
    <Notice tone="danger">
      <span data-testid={testId}>{failure.text}</span>
      {failure.cause && (
        <span className="notice__cause" data-testid={testId && `${testId}-cause`}>
          {failure.cause}
        </span>
      )}
      {failure.details && (
        <details className="technical-details" data-testid={testId && `${testId}-details`}>
          <summary>{t("runtime.check.details")}</summary>
          <code>{failure.details}</code>
        </details>
      )}
    </Notice>
  );
}
