import { useTranslation } from "react-i18next";
import type { RuntimeStatus } from "../ipc/types";
import { Badge } from "./Badge";

/** The runtime's state, with the id of the model it holds. */
export function RuntimeBadge({ status }: { status: RuntimeStatus | null }) {
  const { t } = useTranslation();
  if (!status) return <Badge>{t("common.loading")}</Badge>;
  switch (status.state) {
    case "ready":
      return <Badge tone="positive">{`${t("runtime.ready")} · ${status.model_id}`}</Badge>;
    case "loading":
      return <Badge tone="warning">{`${t("runtime.loading")} ${status.model_id}`}</Badge>;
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

