import { useId, useState } from "react";
import { useTranslation } from "react-i18next";
import { Badge } from "../../components/Badge";
import { Button } from "../../components/Button";
import { FailureNotice } from "../../components/FailureNotice";
import { Notice } from "../../components/Notice";
import { run_plugin_capability } from "../../ipc/commands";
import type { InstalledPlugin, PluginRuntimeInfo, RunOutcome } from "../../ipc/types";
import { AI_INFERENCE, granted, outcome_name, outcome_tone, requested } from "./grants";
import { run_failure } from "./run_failure";

function Outcome({ outcome }: { outcome: RunOutcome }) {
  const { t } = useTranslation();
  return (
    <div className="plugin-runner__outcome">
      {outcome.used_mock_ai && <Notice tone="danger">{t("plugins.mockWarning")}</Notice>}
      <h4 className="subheading">{t("plugins.runResult")}</h4>
      <pre className="log-panel plugin-runner__output" data-testid="runner-output">
        {outcome.output}
      </pre>
      <p className="field__hint">{t("plugins.duration", { ms: outcome.duration_ms })}</p>
      {outcome.host_calls.length > 0 && (
        <div className="plugin-card__tags">
          <span className="field__hint">{`${t("plugins.hostCalls")}:`}</span>
          {outcome.host_calls.map((call, index) => {
            const name = outcome_name(call.outcome);
            return (
              <span key={index} data-testid="host-call" data-tone={outcome_tone(name)}>
                <Badge tone={outcome_tone(name)}>{`${call.function} · ${t(`plugins.hostCallOutcome.${name}`)}`}</Badge>
              </span>
            );
          })}
        </div>
      )}
    </div>
  );
}

/** Runs one capability of an enabled plug-in on a text and shows what came back. */
export interface CapabilityRunnerProps {
  plugin: InstalledPlugin;
  /** The sandbox's limits, which word a run they stopped. */
  info: PluginRuntimeInfo | null;
  onAllowInference: () => void;
}

export function CapabilityRunner({ plugin, info, onAllowInference }: CapabilityRunnerProps) {
  const { t } = useTranslation();
  const ids = useId();
  const capabilities = plugin.manifest.capabilities;
  const [selected, setSelected] = useState(() => capabilities[0]?.id ?? "");
  const [input, setInput] = useState("");
  const [outcome, setOutcome] = useState<RunOutcome | null>(null);
  const [error, setError] = useState<{ error: unknown } | null>(null);
  const [running, setRunning] = useState(false);

  if (!plugin.enabled) return <p className="field__hint">{t("plugins.runNeedsEnabled")}</p>;

  // A reinstalled plug-in may no longer offer the capability chosen before.
  const capability = capabilities.some((c) => c.id === selected) ? selected : (capabilities[0]?.id ?? "");
  const can_run = capability !== "" && input.trim() !== "" && !running;
  const wants_model = requested(plugin).includes(AI_INFERENCE) && !granted(plugin).includes(AI_INFERENCE);

  const run = async () => {
    if (!can_run) return;
    setRunning(true);
    setError(null);
    try {
      // The input goes as typed: blanks around it may matter to the plug-in.
      setOutcome(await run_plugin_capability(plugin.manifest.id, capability, input));
    } catch (failure) {
      setOutcome(null);
      setError({ error: failure });
    } finally {
      setRunning(false);
    }
  };

  return (
    <div className="plugin-runner" data-testid="runner">
      <h4 className="subheading">{t("plugins.runTitle")}</h4>
      {wants_model && (
        <Notice tone="warning">
          {t("plugins.permissionRequest", { name: plugin.manifest.name, permission: t("permission.ai_inference") })}{" "}
          <button type="button" className="link-button" data-testid="runner-allow" onClick={onAllowInference}>
            {t("plugins.permissionGrant")}
          </button>
        </Notice>
      )}
      <div className="plugin-runner__row">
        <label className="visually-hidden" htmlFor={`${ids}-capability`}>
          {t("plugins.runCapability")}
        </label>
        <select
          id={`${ids}-capability`}
          className="select"
          data-testid="runner-capability"
          value={capability}
          onChange={(event) => setSelected(event.target.value)}
        >
          {capabilities.map((c) => (
            <option key={c.id} value={c.id}>
              {c.title}
            </option>
          ))}
        </select>
        <Button variant="primary" data-testid="runner-run" disabled={!can_run} onClick={() => void run()}>
          {running ? t("plugins.running") : t("plugins.run")}
        </Button>
      </div>
      <label className="visually-hidden" htmlFor={`${ids}-input`}>
        {t("plugins.runInputLabel")}
      </label>
      <textarea
        id={`${ids}-input`}
        className="input plugin-runner__input"
        data-testid="runner-input"
        rows={3}
        placeholder={t("plugins.runInputPlaceholder")}
        value={input}
        onChange={(event) => setInput(event.target.value)}
      />
      {error && <FailureNotice failure={run_failure(error.error, info, t)} testId="runner-error" />}
      {outcome ? <Outcome outcome={outcome} /> : <p className="field__hint">{t("plugins.runEmpty")}</p>}
    </div>
  );
}
