import { useTranslation } from "react-i18next";
import { KeyValueList } from "../components/KeyValueList";
import type { AppInfo } from "../ipc/types";
import { ViewFrame } from "./ViewPlaceholder";

export function AboutView({ info }: { info: AppInfo | null }) {
  const { t } = useTranslation();
  return (
    <ViewFrame title={t("about.title")} subtitle={t("app.tagline")}>
      <div className="card">
        <KeyValueList
          rows={[
            { label: t("about.version"), value: info?.version ?? "—", mono: true },
            { label: t("about.platform"), value: info ? `${info.target_os} / ${info.target_arch}` : "—", mono: true },
          ]}
        />
      </div>
    </ViewFrame>
  );
}
