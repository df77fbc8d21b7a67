import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { Notice } from "../components/Notice";
import { failure_text } from "../ipc/client";
import type { DamagedModels } from "../shell/damaged_models";
import { ONBOARDING_STEPS } from "./onboarding/proposal";
import { DownloadStep, HardwareStep, ModelStep, ReadyStep, WelcomeStep, type StepProps } from "./onboarding/OnboardingSteps";
import { useOnboarding } from "./onboarding/use_onboarding";
import "./onboarding/onboarding.css";

export interface OnboardingProps {
  language: string;
  onFinish: () => void;
  onSkip: () => void;
  damagedModels: DamagedModels;
}

const STEP_VIEWS = {
  welcome: WelcomeStep,
  hardware: HardwareStep,
  model: ModelStep,
  download: DownloadStep,
  ready: ReadyStep,
} satisfies Record<(typeof ONBOARDING_STEPS)[number], (props: StepProps) => unknown>;

/** Five steps from a fresh install to a downloaded model that fits this machine. */
export function Onboarding({ language, onFinish, onSkip, damagedModels }: OnboardingProps) {
  const { t } = useTranslation();
  const flow = useOnboarding(onFinish, onSkip, damagedModels);
  const name = t("app.name");
  const Step = STEP_VIEWS[flow.step];
  // The flow cannot be left in the middle of a download, nor from its last step.
  const skip =
    flow.step !== "ready" && !flow.downloading ? (
      <Button variant="ghost" data-testid="onboarding-skip" disabled={flow.leaving} onClick={flow.skip}>
        {t("onboarding.skip")}
      </Button>
    ) : null;

  return (
    <div className="first-run">
      <div className="first-run__card" data-testid="onboarding" data-step={flow.step}>
        <header className="first-run__header">
          <span className="sidebar__mark" aria-hidden="true">
            {name.charAt(0)}
          </span>
          <span className="first-run__step">
            {t("onboarding.step", { index: ONBOARDING_STEPS.indexOf(flow.step) + 1, total: ONBOARDING_STEPS.length })}
          </span>
        </header>
        {flow.problem && (
          <Notice tone="danger">
            <span data-testid="onboarding-error">{failure_text(flow.problem.error, t)}</span>
          </Notice>
        )}
        <Step flow={flow} language={language} skip={skip} />
        <p className="muted first-run__footer">{t("onboarding.skipHint")}</p>
      </div>
    </div>
  );
}
