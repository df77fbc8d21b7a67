import { useTranslation } from "react-i18next";
import type { RuntimeStatus } from "../ipc/types";
import { Badge } from "./Badge";

/** The runtime's state; a model is named by `name`, its display name, when that is known. */
export function RuntimeBadge({ status, name = null }: { status: RuntimeStatus | null; name?: string | null }) {
  const { t } = useTranslation();
  if (!status) return <Badge>{t("common.loading")}</Badge>;
  switch (status.state) {
    case "ready":
      return <Badge tone="positive">{`${t("runtime.ready")} · ${name ?? status.model_id}`}</Badge>;
    case "loading":
      return <Badge tone="warning">{`${t("runtime.loading")} ${name ?? status.model_id}`}</Badge>;
    case "not_configured":
      return <Badge tone="danger">{t("runtime.backendUnavailable")}</Badge>;
    case "idle":
      return <Badge>{t("runtime.idle")}</Badge>;
    case "dormant":
      return <Badge>{t("runtime.dormant")}</Badge>;
    case "failed":
      return <Badge tone="danger">{t("runtime.failed")}</Badge>;
  }
}

/** The id of the model the runtime reports, if any. */
export function runtime_model_id(status: RuntimeStatus | null): string | null {
  return status && "model_id" in status ? status.model_id : null;
}
