import { useTranslation } from "react-i18next";
import { Badge } from "../components/Badge";
import { Button } from "../components/Button";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { EmptyState } from "../components/EmptyState";
import { FailureNotice } from "../components/FailureNotice";
import { InView } from "../components/InView";
import { KeyValueList } from "../components/KeyValueList";
import type { ReactNode } from "react";
import { format_bytes, format_number } from "../format";
import type { Translate } from "../i18n/catalogues";
import { catalogued_cause, describe_failure, IpcError, type FailureParts } from "../ipc/client";
import type { PluginRuntimeInfo, RuntimeStatus } from "../ipc/types";
import { PluginCard } from "./plugins/PluginCard";
import { usePlugins, type Failure } from "./plugins/use_plugins";
import { ViewFrame } from "./ViewFrame";
import "./plugins/plugins.css";

function SandboxCard({ info, language }: { info: PluginRuntimeInfo; language: string }) {
  const { t } = useTranslation();
  return (
    <section className="card" data-testid="plugins-sandbox">
      <div className="plugin-card__header">
        <h2 className="card__title">{t("plugins.sandbox")}</h2>
        <div className="plugin-card__controls">
          <Badge tone="accent">{`${t("plugins.hostApi")} ${info.host_api_version}`}</Badge>
          {/* Not translated: it names a build setting, not something the user does. */}
          {info.inference_is_mock && <Badge tone="danger">mock inference</Badge>}
        </div>
      </div>
      <p className="field__hint">{t("plugins.sandboxBody")}</p>
      <KeyValueList
        rows={[
          { label: t("plugins.sandboxMemory"), value: format_bytes(info.memory_limit_bytes, language) },
          { label: t("plugins.sandboxTimeout"), value: `${format_number(info.timeout_ms, language)} ms` },
          { label: t("plugins.sandboxHostCalls"), value: info.max_host_calls },
        ]}
      />
      <h3 className="subheading">{t("plugins.hostFunctions")}</h3>
      <div className="plugin-card__tags">
        {info.host_functions.map((fn) => (
          <Badge key={fn.name}>
            {`${fn.name} · ${fn.permission ? t(`permission.${fn.permission}`) : t("plugins.hostFunctionFree")}`}
          </Badge>
        ))}
      </div>
    </section>
  );
}

/**
 * A failure as its notice words it. An install's cause is the installation's reason in the window's
 * language or none: the back end's English sentence stays under "Technical details" in every language.
 */
function failure_parts(failure: NonNullable<Failure>, t: Translate): FailureParts {
  const { error, place } = failure;
  if (place.at !== "install") return describe_failure(error, t, { explain: true });
  const parts = describe_failure(error, t);
  return error instanceof IpcError ? { ...parts, cause: catalogued_cause(error, t) } : parts;
}

/** The sandbox, installing from a folder, and each plug-in with its switches, runner and log. */
export function PluginsView({ language, runtime }: { language: string; runtime: RuntimeStatus | null }) {
  const { t } = useTranslation();
  const view = usePlugins();
  const { plugins, failure } = view;
  const place = failure?.place;

  // Brought into view where the user acted: a short window may have that place below the fold.
  const notice = (testId: string): ReactNode =>
    failure && (
      <InView outcome={failure}>
        <FailureNotice testId={testId} failure={failure_parts(failure, t)} />
      </InView>
    );
  const on_card = (id: string) => (place?.at === "plugin" && place.id === id ? place.part : null);
  // A plug-in whose change failed and that the listing no longer has: its failure stands where it was.
  const gone = place?.at === "plugin" && !plugins?.some((plugin) => plugin.manifest.id === place.id) ? place : null;

  const cards: ReactNode[] =
    plugins?.map((plugin) => {
      const part = on_card(plugin.manifest.id);
      return (
        <PluginCard
          key={plugin.manifest.id}
          plugin={plugin}
          language={language}
          runtime={runtime}
          info={view.info}
          failure={part && { part, notice: notice("plugin-error") }}
          onEnable={() => view.set_enabled(plugin)}
          onGrant={(change) => view.set_grant(plugin, change)}
          onUninstall={() => view.setUninstallPending(plugin)}
        />
      );
    }) ?? [];
  if (gone)
    cards.splice(
      Math.min(gone.index, cards.length),
      0,
      <div key={`gone-${gone.id}`} data-testid="plugin-gone" data-plugin-id={gone.id}>
        {notice("plugin-error")}
      </div>,
    );

  return (
    <ViewFrame title={t("plugins.title")} subtitle={t("plugins.subtitle")}>
      {failure?.place.at === "top" && <FailureNotice testId="plugins-error" failure={failure_parts(failure, t)} />}
      {view.info && <SandboxCard info={view.info} language={language} />}
      <section className="card" data-testid="plugins-install-card">
        <h2 className="card__title">{t("plugins.installFromFolder")}</h2>
        <Button
          variant="primary"
          icon="folder"
          data-testid="plugins-install"
          disabled={view.installing}
          onClick={() => void view.install()}
        >
          {t("plugins.choosePackage")}
        </Button>
        {place?.at === "install" && <div className="plugins__failure">{notice("plugins-error")}</div>}
      </section>
      {plugins?.length === 0 && <EmptyState title={t("plugins.emptyTitle")} body={t("plugins.emptyBody")} />}
      {cards}
      {plugins && plugins.length > 0 && (
        <section className="card" data-testid="plugins-log-card">
          <div className="plugin-card__header">
            <h2 className="card__title">{t("plugins.logs")}</h2>
            <Button small icon="refresh" data-testid="plugins-log-retry" onClick={() => void view.refresh()}>
              {t("common.retry")}
            </Button>
          </div>
          {place?.at === "log" && <div className="plugins__failure">{notice("plugins-error")}</div>}
          {view.logs.length === 0 ? (
            <p className="field__hint">{t("plugins.logsEmpty")}</p>
          ) : (
            <pre className="log-panel" data-testid="plugins-log">
              {view.logs.join("\n")}
            </pre>
          )}
        </section>
      )}
      {view.uninstallPending && (
        <ConfirmDialog
          title={view.uninstallPending.manifest.name}
          body={t("plugins.uninstallConfirm")}
          confirmLabel={t("common.delete")}
          cancelLabel={t("common.cancel")}
          onConfirm={view.uninstall}
          onCancel={() => view.setUninstallPending(null)}
        />
      )}
    </ViewFrame>
  );
}
