import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Badge } from "../../components/Badge";
import { Button } from "../../components/Button";
import { DownloadFailureNotice } from "../../components/DownloadFailureNotice";
import { Icon } from "../../components/Icon";
import { KeyValueList } from "../../components/KeyValueList";
import { Notice } from "../../components/Notice";
import { format_bytes } from "../../format";
import type { ModelCard } from "../../ipc/types";
import type { OnboardingFlow } from "./use_onboarding";

export interface StepProps {
  flow: OnboardingFlow;
  language: string;
  /** The Skip button, or nothing where the step offers none. */
  skip: ReactNode;
}

function Actions({ children }: { children: ReactNode }) {
  return <div className="first-run__actions">{children}</div>;
}

export function WelcomeStep({ flow, skip }: StepProps) {
  const { t } = useTranslation();
  return (
    <>
      <h1>{t("onboarding.welcomeTitle")}</h1>
      <p>{t("onboarding.welcomeBody")}</p>
      <p className="muted">{t("onboarding.welcomePrivacy")}</p>
      <Actions>
        {skip}
        <Button variant="primary" data-testid="onboarding-start" onClick={() => flow.setStep("hardware")}>
          {t("onboarding.start")}
        </Button>
      </Actions>
    </>
  );
}

export function HardwareStep({ flow, language, skip }: StepProps) {
  const { t } = useTranslation();
  const machine = flow.report?.hardware;
  return (
    <>
      <h1>{t("onboarding.hardwareTitle")}</h1>
      <p>{t("onboarding.hardwareBody")}</p>
      {machine ? (
        <KeyValueList
          rows={[
            { label: t("hardware.field.cpu"), value: machine.cpu_brand ?? t("common.unknown") },
            { label: t("hardware.field.totalMemory"), value: format_bytes(machine.total_memory_bytes, language) },
            { label: t("hardware.field.availableMemory"), value: format_bytes(machine.available_memory_bytes, language) },
            { label: t("hardware.field.disk"), value: format_bytes(machine.free_disk_bytes, language) },
          ]}
        />
      ) : (
        <p className="muted">{t("common.loading")}</p>
      )}
      <p className="muted">{t("onboarding.hardwareNote")}</p>
      <Actions>
        {skip}
        <Button data-testid="onboarding-back" onClick={() => flow.setStep("welcome")}>
          {t("common.back")}
        </Button>
        <Button variant="primary" data-testid="onboarding-continue" onClick={() => flow.setStep("model")}>
          {t("common.next")}
        </Button>
      </Actions>
    </>
  );
}

function ModelOptions({ flow, language }: { flow: OnboardingFlow; language: string }) {
  const { t } = useTranslation();
  return (
    <div className="first-run__options" data-testid="onboarding-options">
      {flow.candidates.map((card) => (
        <button
          key={card.id}
          type="button"
          className="first-run__option"
          aria-pressed={card.id === flow.chosen?.id}
          data-model-id={card.id}
          onClick={() => flow.choose(card.id)}
        >
          <strong>{card.name}</strong>
          <span className="muted">{`${format_bytes(card.file_size_bytes, language)} · ${t(`models.fit.${card.fit}`)}`}</span>
          {card.installed && <Badge tone="positive">{t("models.installed")}</Badge>}
        </button>
      ))}
    </div>
  );
}

function Proposal({ flow, language, chosen }: { flow: OnboardingFlow; language: string; chosen: ModelCard }) {
  const { t } = useTranslation();
  return (
    <>
      <p data-testid="onboarding-proposal">
        {/* An installed model is no download. */}
        {chosen.installed
          ? t("onboarding.recommendInstalled", { name: chosen.name, memory: format_bytes(chosen.required_bytes, language) })
          : t("onboarding.recommendBody", {
              name: chosen.name,
              memory: format_bytes(chosen.required_bytes, language),
              size: format_bytes(chosen.file_size_bytes, language),
            })}
      </p>
      <p className="muted">{t("onboarding.recommendWhy")}</p>
      {flow.candidates.length > 1 && (
        <>
          <h2 className="subheading">{t("onboarding.recommendAlternatives")}</h2>
          <ModelOptions flow={flow} language={language} />
        </>
      )}
    </>
  );
}

export function ModelStep({ flow, language, skip }: StepProps) {
  const { t } = useTranslation();
  const { chosen, passedOver } = flow;
  let body: ReactNode = null;
  if (flow.loading) body = <p className="muted">{t("common.loading")}</p>;
  else if (chosen) body = <Proposal flow={flow} language={language} chosen={chosen} />;
  else if (!flow.problem) {
    // Nothing proposed: say so, and still let the user pick one of the models that fit.
    body = (
      <>
        <Notice tone="warning">
          <span data-testid="onboarding-nothing">{t("onboarding.recommendNothing")}</span>
        </Notice>
        {flow.candidates.length > 0 && <ModelOptions flow={flow} language={language} />}
      </>
    );
  }
  return (
    <>
      <h1>{t("onboarding.recommendTitle")}</h1>
      {/* Why the model on disk is not the one proposed. */}
      {!flow.loading && passedOver && (
        <Notice tone="warning">
          <span data-testid="onboarding-damaged">{t("onboarding.recommendDamaged", { name: passedOver.name })}</span>
        </Notice>
      )}
      {body}
      <Actions>
        {skip}
        <Button data-testid="onboarding-back" onClick={() => flow.setStep("hardware")}>
          {t("common.back")}
        </Button>
        <Button
          variant="primary"
          data-testid="onboarding-continue"
          disabled={!chosen}
          onClick={() => chosen && flow.setStep(chosen.installed ? "ready" : "download")}
        >
          {t("common.next")}
        </Button>
      </Actions>
    </>
  );
}

function Progress({ flow, language }: { flow: OnboardingFlow; language: string }) {
  const { t } = useTranslation();
  const event = flow.payload;
  if (event?.state === "verifying") return <p className="muted">{t("onboarding.verifying")}</p>;
  if (event?.state !== "downloading") return null;
  const total = event.total_bytes;
  const received = format_bytes(event.received_bytes, language);
  return (
    <div className="first-run__progress" data-testid="onboarding-progress">
      {/* Without a total the bar has no value, so it shows no fixed amount. */}
      {total ? <progress value={event.received_bytes} max={total} /> : <progress />}
      <span>{total ? `${received} / ${format_bytes(total, language)}` : received}</span>
    </div>
  );
}

export function DownloadStep({ flow, language, skip }: StepProps) {
  const { t } = useTranslation();
  const { chosen } = flow;
  const size = chosen?.file_size_bytes;
  return (
    <>
      <h1>{t("onboarding.downloadTitle")}</h1>
      {chosen && (
        <p data-testid="onboarding-consent">
          {size
            ? t("models.downloadConsent", {
                name: chosen.name,
                size: format_bytes(size, language),
                publisher: chosen.publisher ?? t("common.unknown"),
              })
            : t("models.downloadConsentNoSize", { name: chosen.name })}
        </p>
      )}
      <p className="muted">{t("onboarding.downloadBody")}</p>
      <Progress flow={flow} language={language} />
      {flow.failure && (
        <DownloadFailureNotice failure={flow.failure} button={t("models.downloadConfirm")} />
      )}
      <Actions>
        {flow.downloading ? (
          <Button variant="danger" icon="stop" data-testid="onboarding-cancel" onClick={flow.cancel}>
            {t("common.cancel")}
          </Button>
        ) : (
          <>
            {skip}
            <Button data-testid="onboarding-back" onClick={() => flow.setStep("model")}>
              {t("common.back")}
            </Button>
            <Button variant="primary" icon="download" data-testid="onboarding-download" onClick={flow.download}>
              {t("models.downloadConfirm")}
            </Button>
          </>
        )}
      </Actions>
    </>
  );
}

export function ReadyStep({ flow }: StepProps) {
  const { t } = useTranslation();
  return (
    <>
      <h1 className="first-run__ready">
        <Icon name="check" size={22} />
        {t("onboarding.readyTitle")}
      </h1>
      <p>{t("onboarding.readyBody")}</p>
      <p className="muted" data-testid="onboarding-offline">
        {t(flow.chosen?.installed ? "onboarding.offlineNoteInstalled" : "onboarding.offlineNote")}
      </p>
      <Actions>
        <Button variant="primary" data-testid="onboarding-finish" disabled={flow.leaving} onClick={flow.finish}>
          {t("onboarding.startChatting")}
        </Button>
      </Actions>
    </>
  );
}
