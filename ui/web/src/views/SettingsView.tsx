import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { Field } from "../components/Field";
import { Notice } from "../components/Notice";
import { Switch } from "../components/Switch";
import { useLatest } from "../components/use_latest";
import { choose_folder, failure_text } from "../ipc/client";
import { get_settings, save_settings } from "../ipc/commands";
import type { AppSettings, MemoryPolicy, PerformanceProfile, RuntimeStatus, Theme } from "../ipc/types";
import { HardwareCard } from "./settings/HardwareCard";
import { NumberSetting } from "./settings/NumberSetting";
import { VoiceSettingsCard } from "./settings/VoiceSettingsCard";
import { ViewFrame } from "./ViewFrame";
import "./settings/settings.css";

const LANGUAGE_NAMES = [
  ["en", "English"],
  ["de", "Deutsch"],
] as const;
const THEMES: Theme[] = ["light", "dark", "system"];
const PROFILES: PerformanceProfile[] = ["eco", "balanced", "performance"];
const POLICIES: MemoryPolicy[] = ["safe", "balanced", "advanced"];
const IDLE_MINUTES = [2, 5, 15, 30, 60];
// The select's value for "follow the profile" (the stored null).
const FOLLOW_PROFILE = "profile";

export const CONTEXT_RANGE = { min: 256, max: 131_072, step: 256 };
export const THREADS_RANGE = { min: 1, max: 256 };
export const DOWNLOADS_RANGE = { min: 1, max: 4 };

export interface SettingsViewProps {
  settings: AppSettings;
  language: string;
  runtime: RuntimeStatus | null;
  platform: string | null;
  onSettingsChange: (settings: AppSettings) => void;
}

function Card({ title, children, hint }: { title: string; hint?: string; children: ReactNode }) {
  return (
    <div className="card">
      <h2 className="card__title">{title}</h2>
      {hint && <p className="field__hint">{hint}</p>}
      {children}
    </div>
  );
}

function Choice<T extends string>({ id, value, options, onChange }: {
  id: string;
  value: T;
  options: readonly (readonly [T, string])[];
  onChange: (value: T) => void;
}) {
  return (
    <select id={id} data-testid={id} className="select" value={value} onChange={(event) => onChange(event.target.value as T)}>
      {options.map(([option, label]) => (
        <option key={option} value={option}>
          {label}
        </option>
      ))}
    </select>
  );
}

export function SettingsView({ settings, language, runtime, platform, onSettingsChange }: SettingsViewProps) {
  const { t } = useTranslation();
  const [error, setError] = useState<unknown>(null);
  const current = useLatest(settings);

  /**
   * Shows the change at once, then saves it on top of a fresh read, so that fields other views
   * changed meanwhile (the selected model, the thinking switch) are not written back stale.
   */
  const change = (patch: Partial<AppSettings>) => {
    const previous = current.current;
    onSettingsChange({ ...previous, ...patch });
    get_settings()
      .then((fresh) => save_settings({ ...fresh, ...patch }))
      .then(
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

  const choose_models_dir = async () => {
    try {
      const folder = await choose_folder(t("models.chooseModelsFolder"));
      if (folder) change({ models_dir: folder });
    } catch (failure) {
      setError(failure);
    }
  };

  const idle = settings.unload_after_idle_minutes;
  const idle_options: [string, string][] = [
    [FOLLOW_PROFILE, t("settings.idleUnloadProfile")],
    ["0", t("settings.idleUnloadNever")],
    ...IDLE_MINUTES.map((count): [string, string] => [String(count), t("settings.idleMinutes", { count })]),
  ];
  // A value set elsewhere (the command line allows up to a day) is shown as it is.
  if (idle !== null && idle !== 0 && !IDLE_MINUTES.includes(idle)) {
    idle_options.push([String(idle), t("settings.idleMinutes", { count: idle })]);
  }

  return (
    <ViewFrame title={t("settings.title")} subtitle={t("settings.subtitle")}>
      {error !== null && <Notice tone="danger">{failure_text(error, t)}</Notice>}
      <Card title={t("settings.section.general")}>
        <Field
          name={t("settings.language")}
          id="setting-language"
          control={<Choice id="setting-language" value={settings.language} options={LANGUAGE_NAMES} onChange={(value) => change({ language: value })} />}
        />
        <Field
          name={t("settings.theme")}
          id="setting-theme"
          control={
            <Choice
              id="setting-theme"
              value={settings.theme}
              options={THEMES.map((theme) => [theme, t(`settings.themeOption.${theme}`)] as const)}
              onChange={(value) => change({ theme: value })}
            />
          }
        />
      </Card>
      <VoiceSettingsCard
        voiceLanguage={settings.voice_language}
        platform={platform}
        language={language}
        onVoiceLanguage={(value) => change({ voice_language: value })}
      />
      <Card title={t("settings.section.performance")}>
        <Field
          name={t("settings.autoLoadLastModel")}
          id="setting-auto-load"
          control={
            <input
              id="setting-auto-load"
              data-testid="setting-auto-load"
              type="checkbox"
              checked={settings.auto_load_last_model}
              onChange={(event) => change({ auto_load_last_model: event.target.checked })}
            />
          }
        />
        <Field
          name={t("settings.profile")}
          hint={t(`settings.profileHint.${settings.performance_profile}`)}
          id="setting-profile"
          control={
            <Choice
              id="setting-profile"
              value={settings.performance_profile}
              options={PROFILES.map((profile) => [profile, t(`settings.profileOption.${profile}`)] as const)}
              onChange={(value) => change({ performance_profile: value })}
            />
          }
        />
        <Field
          name={t("hardware.policy.label")}
          hint={
            <>
              {t(`hardware.policy.${settings.memory_policy}Hint`)}
              <br />
              {t("hardware.policy.description")}
            </>
          }
          id="setting-memory-policy"
          control={
            <Choice
              id="setting-memory-policy"
              value={settings.memory_policy}
              options={POLICIES.map((policy) => [policy, t(`hardware.policy.${policy}`)] as const)}
              onChange={(value) => change({ memory_policy: value })}
            />
          }
        />
        <Field
          name={t("settings.idleUnload")}
          hint={t("settings.idleUnloadHint")}
          id="setting-idle-unload"
          control={
            <Choice
              id="setting-idle-unload"
              value={idle === null ? FOLLOW_PROFILE : String(idle)}
              options={idle_options}
              onChange={(value) => change({ unload_after_idle_minutes: value === FOLLOW_PROFILE ? null : Number(value) })}
            />
          }
        />
      </Card>
      <Card title={t("settings.section.storage")}>
        <Field
          name={t("settings.modelsDir")}
          hint={t("settings.modelsDirHint")}
          control={
            <div className="settings__path">
              <span className="mono" data-testid="setting-models-dir">
                {settings.models_dir ?? t("settings.modelsDirDefault")}
              </span>
              <Button small onClick={() => void choose_models_dir()}>
                {t("common.choose")}
              </Button>
              {settings.models_dir !== null && (
                <Button small variant="ghost" onClick={() => change({ models_dir: null })}>
                  {t("settings.modelsDirReset")}
                </Button>
              )}
            </div>
          }
        />
        <Field
          name={t("settings.downloads")}
          id="setting-downloads"
          control={
            <NumberSetting
              id="setting-downloads"
              {...DOWNLOADS_RANGE}
              value={settings.max_concurrent_downloads}
              // The back end raises 0 to 1.
              empty={0}
              onCommit={(value) => change({ max_concurrent_downloads: value ?? 0 })}
            />
          }
        />
      </Card>
      <Card title={t("settings.expert")} hint={t("settings.expertHint")}>
        <Field
          name={t("settings.contextOverride")}
          id="setting-context"
          control={
            <NumberSetting
              id="setting-context"
              {...CONTEXT_RANGE}
              value={settings.context_length_override}
              placeholder={t("settings.automatic")}
              empty={null}
              onCommit={(value) => change({ context_length_override: value })}
            />
          }
        />
        <Field
          name={t("settings.threadsOverride")}
          id="setting-threads"
          control={
            <NumberSetting
              id="setting-threads"
              {...THREADS_RANGE}
              value={settings.threads_override}
              placeholder={t("settings.automatic")}
              empty={null}
              onCommit={(value) => change({ threads_override: value })}
            />
          }
        />
      </Card>
      <Card title={t("settings.section.privacy")}>
        <Field
          name={t("settings.telemetry")}
          hint={t("settings.telemetryHint")}
          control={<Switch on={settings.telemetry_enabled} label={t("settings.telemetry")} onChange={(on) => change({ telemetry_enabled: on })} />}
        />
        <Field
          name={t("settings.remoteAi")}
          hint={t("settings.remoteAiHint")}
          control={<Switch on={settings.allow_remote_ai} label={t("settings.remoteAi")} onChange={(on) => change({ allow_remote_ai: on })} />}
        />
      </Card>
      <HardwareCard runtime={runtime} language={language} />
    </ViewFrame>
  );
}
