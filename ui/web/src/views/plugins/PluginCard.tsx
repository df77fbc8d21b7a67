import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Badge } from "../../components/Badge";
import { Button } from "../../components/Button";
import { Switch } from "../../components/Switch";
import { format_date_time } from "../../format";
import type { InstalledPlugin, PluginRuntimeInfo, RuntimeStatus } from "../../ipc/types";
import { CapabilityRunner } from "./CapabilityRunner";
import { AI_INFERENCE, granted, requested, SENSITIVE_PERMISSIONS, type GrantChange } from "./grants";

export interface PluginCardProps {
  plugin: InstalledPlugin;
  language: string;
  runtime: RuntimeStatus | null;
  info: PluginRuntimeInfo | null;
  /** The last change's failure, beside what was changed: the header's switch and delete, or the permissions. */
  failure?: { part: "controls" | "permissions"; notice: ReactNode } | null;
  onEnable: () => void;
  onGrant: (change: GrantChange) => void;
  onUninstall: () => void;
}

function Permissions({ plugin, onGrant }: Pick<PluginCardProps, "plugin" | "onGrant">) {
  const { t } = useTranslation();
  const asked = requested(plugin);
  const given = granted(plugin);
  if (asked.length === 0) return <p className="field__hint">{t("plugins.noPermissions")}</p>;
  return (
    <>
      {asked.map((permission) => {
        const label = t(`permission.${permission}`);
        return (
          <div className="plugin-card__permission" key={permission} data-testid="plugin-permission" data-permission={permission}>
            <span>{label}</span>
            {SENSITIVE_PERMISSIONS.includes(permission) && <Badge tone="warning">{t("plugins.sensitive")}</Badge>}
            <span className="plugin-card__spacer" />
            <Switch
              on={given.includes(permission)}
              label={label}
              onChange={(on) => onGrant({ kind: "switch", permission, on })}
            />
          </div>
        );
      })}
      <div className="plugin-card__actions">
        <Button small data-testid="plugin-grant-all" onClick={() => onGrant({ kind: "grant_all" })}>
          {t("plugins.grantAll")}
        </Button>
        <Button small data-testid="plugin-revoke-all" onClick={() => onGrant({ kind: "revoke_all" })}>
          {t("plugins.revokeAll")}
        </Button>
      </div>
    </>
  );
}

export function PluginCard({ plugin, language, runtime, info, failure, onEnable, onGrant, onUninstall }: PluginCardProps) {
  const { t } = useTranslation();
  const { manifest } = plugin;
  return (
    <section className="card card--stack plugin-card" data-testid="plugin-card" data-plugin-id={manifest.id}>
      <header className="plugin-card__header">
        <div className="plugin-card__heading">
          <h3 className="card__title">{manifest.name}</h3>
          <p className="field__hint">
            {[
              `${t("plugins.version")} ${manifest.version}`,
              `${t("plugins.hostApi")} ${manifest.host_api}`,
              `${t("plugins.installed")} ${format_date_time(plugin.installed_at, language)}`,
            ].join(" · ")}
          </p>
        </div>
        <div className="plugin-card__controls">
          {!plugin.compatible && <Badge tone="danger">{t("plugins.incompatible")}</Badge>}
          <span data-testid="plugin-enable">
            <Switch
              on={plugin.enabled}
              label={t(plugin.enabled ? "common.enabled" : "common.disabled")}
              disabled={!plugin.compatible}
              onChange={onEnable}
            />
          </span>
          <Button small variant="ghost" icon="trash" data-testid="plugin-uninstall" aria-label={t("common.delete")} title={t("common.delete")} onClick={onUninstall} />
        </div>
      </header>
      {failure?.part === "controls" && failure.notice}
      {manifest.description && <p>{manifest.description}</p>}
      {requested(plugin).includes(AI_INFERENCE) && (
        <p className="field__hint" data-testid="plugin-uses-model">
          {`${t("plugins.usesModel")}: ${runtime?.state === "ready" ? runtime.model_id : t("plugins.usesModelNone")}`}
        </p>
      )}
      <h4 className="subheading">{t("plugins.capabilities")}</h4>
      <div className="plugin-card__tags">
        {manifest.capabilities.map((capability) => (
          <Badge key={capability.id}>{capability.title}</Badge>
        ))}
      </div>
      <h4 className="subheading">{t("plugins.permissions")}</h4>
      <Permissions plugin={plugin} onGrant={onGrant} />
      {failure?.part === "permissions" && failure.notice}
      <CapabilityRunner
        plugin={plugin}
        info={info}
        onAllowInference={() => onGrant({ kind: "allow_inference" })}
      />
    </section>
  );
}
