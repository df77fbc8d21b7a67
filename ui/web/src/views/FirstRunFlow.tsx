import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { Notice } from "../components/Notice";
import { failure_text } from "../ipc/client";
import { save_settings } from "../ipc/commands";
import type { AppSettings } from "../ipc/types";

export interface FirstRunFlowProps {
  language: string;
  settings: AppSettings;
  onFinish: () => void;
  onSkip: () => void;
}

/** The welcome step; either way out records that the flow was seen before handing back. */
export function FirstRunFlow({ settings, onFinish, onSkip }: FirstRunFlowProps) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const leave = (done: () => void) => {
    setBusy(true);
    save_settings({ ...settings, onboarding_completed: true }).then(done, (failure: unknown) => {
      setBusy(false);
      setError(failure);
    });
  };

  return (
    <div className="first-run">
      <div className="first-run__card">
        <h1>{t("onboarding.welcomeTitle")}</h1>
        <p>{t("onboarding.welcomeBody")}</p>
        <p className="muted">{t("onboarding.welcomePrivacy")}</p>
        {error !== null && <Notice tone="danger">{failure_text(error, t)}</Notice>}
        <div className="first-run__actions">
          <Button variant="ghost" disabled={busy} onClick={() => leave(onSkip)}>
            {t("onboarding.skip")}
          </Button>
          <Button variant="primary" disabled={busy} onClick={() => leave(onFinish)}>
            {t("onboarding.startChatting")}
          </Button>
        </div>
        <p className="muted">{t("onboarding.skipHint")}</p>
      </div>
    </div>
  );
}
