import { useTranslation } from "react-i18next";
import { Badge } from "../components/Badge";
import { Button } from "../components/Button";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { EmptyState } from "../components/EmptyState";
import { FailureNotice } from "../components/FailureNotice";
import { InView } from "../components/InView";
import { KeyValueList } from "../components/KeyValueList";
import { format_bytes, format_number } from "../format";
import { describe_failure } from "../ipc/client";
import type { PluginRuntimeInfo, RuntimeStatus } from "../ipc/types";
import { PluginCard } from "./plugins/PluginCard";
import { usePlugins } from "./plugins/use_plugins";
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

/** The sandbox, installing from a folder, and each plug-in with its switches, runner and log. */
export function PluginsView({ language, runtime }: { language: string; runtime: RuntimeStatus | null }) {
  const { t } = useTranslation();
  const view = usePlugins();
  const { plugins } = view;

  // With the back end's reason as the cause where there is one (why a folder did not install).
  const failure = view.banner && (
    <FailureNotice testId="plugins-error" failure={describe_failure(view.banner.error, t, { explain: true })} />
  );
  const at_install = view.banner?.place === "install";

  return (
    <ViewFrame title={t("plugins.title")} subtitle={t("plugins.subtitle")}>
      {!at_install && failure}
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
        {/* Under the button that led to it, and brought into view: the card may be below the fold. */}
        {at_install && (
          <div className="plugins-install__failure">
            <InView outcome={view.banner}>{failure}</InView>
          </div>
        )}
      </section>
      {plugins?.length === 0 && <EmptyState title={t("plugins.emptyTitle")} body={t("plugins.emptyBody")} />}
      {plugins?.map((plugin) => (
        <PluginCard
          key={plugin.manifest.id}
          plugin={plugin}
          language={language}
          runtime={runtime}
          info={view.info}
          onEnable={() => view.set_enabled(plugin)}
          onGrant={(change) => view.set_grant(plugin, change)}
          onUninstall={() => view.setUninstallPending(plugin)}
        />
      ))}
      {plugins && plugins.length > 0 && (
        <section className="card">
          <div className="plugin-card__header">
            <h2 className="card__title">{t("plugins.logs")}</h2>
            <Button small icon="refresh" data-testid="plugins-log-retry" onClick={() => void view.refresh()}>
              {t("common.retry")}
            </Button>
          </div>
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
