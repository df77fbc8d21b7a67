import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { FailureNotice } from "../components/FailureNotice";
import { KeyValueList } from "../components/KeyValueList";
import { Notice } from "../components/Notice";
import { describe_failure, failure_text } from "../ipc/client";
import type { AppInfo } from "../ipc/types";
import { useNotices, useSupport } from "./about/use_about";
import { ViewFrame } from "./ViewFrame";

const DASH = "—";
// Shown until `app_info` answers; the same values the back end reports.
const FALLBACK_DEVELOPER = "Quelvarn";
const FALLBACK_WEBSITE = "https://quelvarn.app";
export const NOTICES_PANEL_ID = "third-party-notices";

function Credits({ info }: { info: AppInfo | null }) {
  const { t } = useTranslation();
  return (
    <section className="card" data-testid="about-credits">
      <h2 className="card__title">{t("about.createdBy")}</h2>
      <KeyValueList
        rows={[
          { label: t("about.developer"), value: info?.vendor ?? FALLBACK_DEVELOPER },
          { label: t("about.website"), value: info?.homepage ?? FALLBACK_WEBSITE },
          { label: t("about.version"), value: info?.version ?? DASH, mono: true },
          { label: t("about.hostApi"), value: info?.host_api_version ?? DASH, mono: true },
          { label: t("about.schema"), value: info ? `v${info.schema_version}` : DASH, mono: true },
          { label: t("about.platform"), value: info ? `${info.target_os} / ${info.target_arch}` : DASH, mono: true },
        ]}
      />
    </section>
  );
}

function Support() {
  const { t } = useTranslation();
  const support = useSupport();
  const { update } = support;
  return (
    <section className="card">
      <h2 className="card__title">{t("about.supportTitle")}</h2>
      <p className="field__hint">{t("about.updateHint")}</p>
      <div className="about__actions">
        <Button data-testid="about-check-update" disabled={support.checking} onClick={() => void support.check()}>
          {support.checking ? t("common.loading") : t("about.checkUpdate")}
        </Button>
        <Button icon="download" data-testid="about-export" onClick={() => void support.export_report()}>
          {t("about.exportDiagnostics")}
        </Button>
      </div>
      {support.problem && (
        <FailureNotice failure={describe_failure(support.problem.error, t, { explain: true })} testId="about-error" />
      )}
      {update &&
        (update.newer_available ? (
          <Notice tone="warning">
            <span data-testid="about-update">
              {t("about.updateAvailable", { latest: update.latest, current: update.current })}
            </span>{" "}
            <Button small data-testid="about-open-download" onClick={support.open_download}>
              {t("about.openDownload")}
            </Button>
          </Notice>
        ) : (
          <Notice>
            <span data-testid="about-update">{t("about.upToDate", { current: update.current })}</span>
          </Notice>
        ))}
      {support.savedPath && (
        <Notice>
          <span data-testid="about-saved">{t("about.diagnosticsSaved", { path: support.savedPath })}</span>
        </Notice>
      )}
    </section>
  );
}

function Licences() {
  const { t } = useTranslation();
  const notices = useNotices();
  const shown = notices.text !== null;
  return (
    <section className="card">
      <h2 className="card__title">{t("about.noticesTitle")}</h2>
      <p className="field__hint">{t("about.noticesHint")}</p>
      <div className="about__actions">
        <Button
          data-testid="about-notices-toggle"
          aria-expanded={shown}
          aria-controls={NOTICES_PANEL_ID}
          disabled={notices.loading}
          onClick={() => void notices.toggle()}
        >
          {notices.loading ? t("common.loading") : t(shown ? "about.noticesHide" : "about.noticesShow")}
        </Button>
      </div>
      {notices.problem && <Notice tone="danger">{failure_text(notices.problem.error, t)}</Notice>}
      {shown && (
        <pre id={NOTICES_PANEL_ID} className="log-panel notices-panel" tabIndex={0} aria-label={t("about.noticesTitle")}>
          {notices.text}
        </pre>
      )}
    </section>
  );
}

/** Which build runs, where its data lives, what it never does; the update check and export on request. */
export function AboutView({ info }: { info: AppInfo | null }) {
  const { t } = useTranslation();
  return (
    <ViewFrame title={t("about.title")} subtitle={t("app.tagline")}>
      <Credits info={info} />
      <Support />
      <Licences />
      <section className="card card--muted">
        <h2 className="card__title">{t("about.privacyTitle")}</h2>
        <p>{t("about.privacyBody")}</p>
      </section>
      {info && (
        <Notice>
          <div data-testid="about-folders">
            <KeyValueList
              rows={[
                { label: t("about.dataFolder"), value: info.data_dir, mono: true },
                { label: t("about.modelsFolder"), value: info.models_dir, mono: true },
                { label: t("about.pluginsFolder"), value: info.plugins_dir, mono: true },
              ]}
            />
          </div>
        </Notice>
      )}
    </ViewFrame>
  );
}
