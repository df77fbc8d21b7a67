import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { EmptyState } from "../components/EmptyState";
import { FailureNotice } from "../components/FailureNotice";
import { Notice } from "../components/Notice";
import { RecommendationTiers } from "../components/RecommendationTiers";
import { RuntimeBadge } from "../components/RuntimeBadge";
import { describe_failure, failure_text, IpcError, load_failure_text } from "../ipc/client";
import type { RuntimeStatus } from "../ipc/types";
import { type DamagedModels, useDamagedModels } from "../shell/damaged_models";
import { ModelCardView } from "./models/ModelCardView";
import { card_dialog_text, ModelDialog, risk_text, switch_text, warning_text } from "./models/ModelDialogs";
import { OwnModelPanel } from "./models/OwnModelPanel";
import { needs_runtime_check, RuntimeCheckCard } from "./models/RuntimeCheckCard";
import { RuntimeDiagnosticsCard } from "./models/RuntimeDiagnosticsCard";
import { useCardActions } from "./models/use_card_actions";
import { useLoadFlow } from "./models/use_load_flow";
import { RUNTIME_KEY, useModels } from "./models/use_models";
import { ViewFrame } from "./ViewFrame";
import "./models/models.css";

export interface ModelsViewProps {
  language: string;
  runtime: RuntimeStatus | null;
  onRuntimeChange: (status: RuntimeStatus) => void;
  damagedModels: DamagedModels;
}

/** The runtime's state and every model: what fits, downloads, loading, checks and deletion. */
export function ModelsView({ language, runtime, onRuntimeChange, damagedModels }: ModelsViewProps) {
  const { t } = useTranslation();
  const models = useModels(damagedModels);
  const damaged_files = useDamagedModels(damagedModels);
  const flow = useLoadFlow(models, onRuntimeChange);
  const actions = useCardActions(models, onRuntimeChange);
  const { cards, busyKey, banner } = models;
  const busy = busyKey !== null;
  const names = new Map((cards ?? []).map((card) => [card.id, card.name]));
  // The user is in Models already: a damaged file's sentence does not send them here.
  const damaged = (error: unknown) => error instanceof IpcError && error.code === "model_damaged";
  const describe = (error: unknown) =>
    describe_failure(error, t, { explain: true, names, sentence: damaged(error) ? t("models.damaged") : undefined });
  const card_failure = (failure: NonNullable<typeof models.cardFailure>) =>
    describe_failure(failure.error, t, {
      explain: true,
      names,
      sentence:
        failure.action === "load"
          ? load_failure_text(failure.error, t, "models")
          : damaged(failure.error)
            ? // Re-check was the button just pressed: the sentence says what is left to do.
              t("models.damagedChecked")
            : failure_text(failure.error, t),
    });
  const shared_names = new Set(
    (cards ?? []).map((card) => card.name).filter((name, index, all) => all.indexOf(name) !== index),
  );

  const header = (
    <>
      <RuntimeBadge status={runtime} />
      {runtime?.state === "ready" && (
        <>
          <Button small icon="refresh" disabled={busy} data-testid="runtime-restart" onClick={actions.restart_runtime}>
            {t("runtime.restart")}
          </Button>
          <Button small variant="danger" icon="stop" disabled={busy} data-testid="runtime-stop" onClick={actions.stop_runtime}>
            {t("runtime.stop")}
          </Button>
        </>
      )}
    </>
  );

  return (
    <ViewFrame title={t("models.title")} subtitle={t("models.subtitle")} actions={header}>
      {banner && (
        <FailureNotice testId="models-error" failure={describe(banner.error)} />
      )}
      {needs_runtime_check(runtime) && (
        <RuntimeCheckCard
          status={runtime}
          names={names}
          damaged={damaged_files}
          restarting={busyKey === RUNTIME_KEY}
          onRetry={actions.restart_runtime}
          onChecked={actions.after_check}
        />
      )}
      {(runtime?.state === "loading" || runtime?.state === "dormant") && (
        <div>
          <Button variant="danger" icon="stop" data-testid="runtime-stop-pending" onClick={actions.stop_runtime}>
            {t("runtime.stop")}
          </Button>
        </div>
      )}
      <Notice>{t("models.catalogNotice")}</Notice>
      {cards && !cards.some((card) => card.installed) && (
        <EmptyState title={t("models.noneInstalledTitle")} body={t("models.noneInstalledBody")} />
      )}
      {runtime?.state === "ready" && models.diagnostics && (
        <RuntimeDiagnosticsCard status={runtime} diagnostics={models.diagnostics} language={language} />
      )}
      <OwnModelPanel language={language} disabled={busy} onAdded={models.refresh} />
      {models.recommendations.length > 0 && (
        <section className="card card--muted" data-testid="recommendations">
          <h2 className="card__title">{t("hardware.recommendations")}</h2>
          <p className="field__hint">{t("hardware.recommendationsNote")}</p>
          <RecommendationTiers list={models.recommendations} />
        </section>
      )}
      {cards === null ? (
        <p className="muted">{t("common.loading")}</p>
      ) : (
        <div className="models__grid">
          {cards.map((card) => (
            <ModelCardView
              key={card.id}
              card={card}
              language={language}
              download={models.downloads[card.id]}
              partial={models.partials[card.id]}
              verification={actions.verifications[card.id]}
              plan={actions.plans[card.id]}
              report={models.report}
              busyKey={busyKey}
              sharedName={shared_names.has(card.name)}
              failure={models.cardFailure?.id === card.id ? card_failure(models.cardFailure) : undefined}
              damaged={damaged_files.has(card.id)}
              onLoad={(c) => void flow.load(c)}
              onDownload={(c) => actions.ask("download", c)}
              onResume={actions.resume}
              onStartOver={actions.start_over}
              onDiscard={(c) => actions.ask("discard", c)}
              onCancel={actions.cancel}
              onInspect={actions.inspect}
              onVerify={actions.verify}
              onDelete={(c) => actions.ask("delete", c)}
            />
          ))}
        </div>
      )}
      <p className="field__hint">{t("models.speedNote")}</p>
      {flow.switchPending && (
        <ModelDialog text={switch_text(flow.switchPending, t, language)} onConfirm={flow.confirm_switch} onCancel={flow.cancel_switch} />
      )}
      {flow.riskPending && (
        <ModelDialog text={risk_text(flow.riskPending, t, language)} onConfirm={flow.confirm_risk} onCancel={flow.cancel_risk} />
      )}
      {flow.warningPending && (
        <ModelDialog text={warning_text(flow.warningPending, t, language)} onConfirm={flow.confirm_warning} onCancel={flow.cancel_warning} />
      )}
      {actions.dialog && (
        <ModelDialog text={card_dialog_text(actions.dialog, t, language)} onConfirm={actions.confirm} onCancel={actions.close_dialog} />
      )}
    </ViewFrame>
  );
}
