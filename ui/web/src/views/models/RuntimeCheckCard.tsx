import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { FailureNotice } from "../../components/FailureNotice";
import { Notice } from "../../components/Notice";
import { describe_runtime_failure } from "../../ipc/client";
import { recheck_runtime } from "../../ipc/commands";
import type { BackendCheck, RuntimeStatus } from "../../ipc/types";
import { damaged_model_of } from "../../shell/damaged_models";

type CheckedStatus = Extract<RuntimeStatus, { state: "not_configured" | "failed" }>;

export function needs_runtime_check(status: RuntimeStatus | null): status is CheckedStatus {
  return status?.state === "not_configured" || status?.state === "failed";
}

const read_check = (retry: boolean) => recheck_runtime(retry).catch(() => null);

function problem_text(check: BackendCheck | null, t: ReturnType<typeof useTranslation>["t"]): string {
  if (!check || check.state === "ready") return t("runtime.backend_missing");
  if (check.state === "not_found") return t("runtime.check.notFound");
  return t(`runtime.check.${check.state}`, { path: check.path });
}

/**
 * Why no model can run: a failed runtime with its message and Retry, or the inference program's
 * own check (missing, blocked, broken) with "Check again". Mounted only while it is shown, so an
 * answer that arrives after it was hidden finds nobody to apply it. A load refused for a file known
 * to be damaged gets no Retry: it would only be refused again; its card offers Delete.
 */
export function RuntimeCheckCard({
  status,
  names,
  damaged,
  restarting,
  onRetry,
  onChecked,
}: {
  status: CheckedStatus;
  /** Model names by id, for the back end's texts. */
  names: ReadonlyMap<string, string>;
  /** The models whose file the page knows to be damaged. */
  damaged: ReadonlySet<string>;
  restarting: boolean;
  onRetry: () => void;
  onChecked: () => Promise<void>;
}) {
  const { t } = useTranslation();
  const [check, setCheck] = useState<BackendCheck | null>(null);
  const [checking, setChecking] = useState(false);
  const shown = useRef(true);
  const message = status.state === "failed" ? status.message : null;

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  useEffect(() => {
    let current = true;
    void read_check(false).then((answer) => {
      if (current && shown.current) setCheck(answer);
    });
    return () => {
      current = false;
    };
  }, [message]);

  const check_again = async () => {
    setChecking(true);
    const answer = await read_check(true);
    if (shown.current) setCheck(answer);
    await onChecked();
    if (shown.current) setChecking(false);
  };

  if (status.state === "failed" && (!check || check.state === "ready")) {
    const refused = damaged_model_of(status);
    const retry = status.code !== "model_damaged" || (refused !== null && !damaged.has(refused));
    return (
      <div className="runtime-check" data-testid="runtime-check">
        <FailureNotice testId="runtime-check-text" failure={describe_runtime_failure(status, t, names)} />
        {retry && (
          <Button small icon="refresh" disabled={restarting} data-testid="runtime-retry" onClick={onRetry}>
            {t("common.retry")}
          </Button>
        )}
      </div>
    );
  }

  const detail = check && check.state !== "ready" && check.state !== "missing" ? check.detail : "";
  return (
    <div className="runtime-check" data-testid="runtime-check">
      <Notice tone="danger">
        <span data-testid="runtime-check-text">{problem_text(check, t)}</span>
        {detail && (
          <details className="technical-details">
            <summary>{t("runtime.check.details")}</summary>
            <code>{detail}</code>
          </details>
        )}
      </Notice>
      <Button small icon="refresh" disabled={checking} data-testid="runtime-check-again" onClick={() => void check_again()}>
        {t(checking ? "runtime.check.checking" : "runtime.check.again")}
      </Button>
    </div>
  );
}
