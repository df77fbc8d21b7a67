import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Field } from "../components/Field";
import { Notice } from "../components/Notice";
import { failure_text } from "../ipc/client";
import { save_settings } from "../ipc/commands";
import type { AppSettings, RuntimeStatus, Theme } from "../ipc/types";
import { ViewFrame } from "./ViewPlaceholder";

const LANGUAGE_NAMES = [
  ["en", "English"],
  ["de", "Deutsch"],
] as const;
const THEMES: Theme[] = ["light", "dark", "system"];

export interface SettingsViewProps {
  settings: AppSettings;
  language: string;
  runtime: RuntimeStatus | null;
  platform: string | null;
  onSettingsChange: (settings: AppSettings) => void;
}

export function SettingsView({ settings, onSettingsChange }: SettingsViewProps) {
  const { t } = useTranslation();
  const [error, setError] = useState<unknown>(null);

  // Saved at once, field by field; a failed save puts the previous value back.
  const change = (patch: Partial<AppSettings>) => {
    const previous = settings;
    const next = { ...settings, ...patch };
    onSettingsChange(next);
    save_settings(next).then(
      (stored) => {
        setError(null);
        onSettingsChange(stored);
      },
      (failure: unknown) => {
        setError(failure);
        onSettingsChange(previous);
      },
    );
  };

  return (
    <ViewFrame title={t("settings.title")} subtitle={t("settings.subtitle")}>
      {error !== null && <Notice tone="danger">{failure_text(error, t)}</Notice>}
      <div className="card">
        <h2 className="card__title">{t("settings.section.general")}</h2>
        <Field
          name={t("settings.language")}
          id="setting-language"
          control={
            <select
              id="setting-language"
              className="select"
              value={settings.language}
              onChange={(event) => change({ language: event.target.value as AppSettings["language"] })}
            >
              {LANGUAGE_NAMES.map(([code, name]) => (
                <option key={code} value={code}>
                  {name}
                </option>
              ))}
            </select>
          }
        />
        <Field
          name={t("settings.theme")}
          id="setting-theme"
          control={
            <select
              id="setting-theme"
              className="select"
              value={settings.theme}
              onChange={(event) => change({ theme: event.target.value as Theme })}
            >
              {THEMES.map((theme) => (
                <option key={theme} value={theme}>
                  {t(`settings.themeOption.${theme}`)}
                </option>
              ))}
            </select>
          }
        />
      </div>
    </ViewFrame>
  );
}
