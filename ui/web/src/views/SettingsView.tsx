import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { Field } from "../components/Field";
import { FailureNotice } from "../components/FailureNotice";
import { InView } from "../components/InView";
import { Notice } from "../components/Notice";
import { Switch } from "../components/Switch";
import { useLatest } from "../components/use_latest";
import { choose_folder, describe_failure, failure_text } from "../ipc/client";
import { get_settings, save_settings } from "../ipc/commands";
import type { AppSettings, MemoryPolicy, PerformanceProfile, RuntimeStatus, Theme } from "../ipc/types";
import { format_number } from "../format";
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

export const CONTEXT_RANGE = { min: 256, max: 131_072 };
export const THREADS_RANGE = { min: 1, max: 256 };
export const DOWNLOADS_RANGE = { min: 1, max: 4 };
type Range = { min: number; max: number };

type NumberKey = "max_concurrent_downloads" | "context_length_override" | "threads_override";

// What came of the last change, shown at the control that was changed (its id): a save that failed, a
// number saved other than typed, or text that is no number.
type Outcome = { control: string } & (
  | { kind: "failed"; error: unknown }
  | ({ kind: "held"; value: number } & Range)
  | ({ kind: "refused"; typed: string } & Range)
);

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
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const current = useLatest(settings);

  /**
   * Shows the change at once, then saves it on top of a fresh read, so that fields other views
   * changed meanwhile (the selected model, the thinking switch) are not written back stale. What comes
   * of it is shown at `control`, unless another control has been changed since.
   */
  const change = (control: string, patch: Partial<AppSettings>, saved: Outcome | null = null) => {
    const previous = current.current;
    setOutcome(null);
    onSettingsChange({ ...previous, ...patch });
    get_settings()
      .then((fresh) => save_settings({ ...fresh, ...patch }))
      .then(
        (stored) => {
          setOutcome((shown) => (shown === null || shown.control === control ? saved : shown));
          onSettingsChange(stored);
        },
        (error: unknown) => {
          setOutcome({ control, kind: "failed", error });
          onSettingsChange(previous);
        },
      );
  };

  const number_field = (control: string, key: NumberKey, range: Range) => ({
    id: control,
    ...range,
    language,
    value: settings[key],
    onCommit: (value: number | null, held: boolean) => {
      const note: Outcome | null = held && value !== null ? { control, kind: "held", value, ...range } : null;
      if (value === current.current[key]) setOutcome(note);
      else change(control, { [key]: value }, note);
    },
    onRefuse: (typed: string) => setOutcome({ control, kind: "refused", typed, ...range }),
    onEdit: () => setOutcome((shown) => (shown?.control === control ? null : shown)),
  });

  const outcome_at = (control: string) => {
    if (outcome?.control !== control) return undefined;
    const range = outcome.kind === "failed" ? null : { min: format_number(outcome.min, language), max: format_number(outcome.max, language) };
    return (
      <InView outcome={outcome}>
        {outcome.kind === "failed" ? (
          <FailureNotice
            testId="setting-failure"
            failure={describe_failure(outcome.error, t, {
              sentence: t("settings.notSaved", { reason: failure_text(outcome.error, t) }),
            })}
          />
        ) : (
          <Notice tone="warning">
            <span data-testid="setting-note">
              {outcome.kind === "held"
                ? t("settings.numberHeld", { value: format_number(outcome.value, language), ...range })
                : t("settings.numberRefused", { typed: outcome.typed, ...range })}
            </span>
          </Notice>
        )}
      </InView>
    );
  };

  const choose_models_dir = async () => {
    try {
      const folder = await choose_folder(t("models.chooseModelsFolder"));
      if (folder) change("setting-models-dir", { models_dir: folder });
    } catch (error) {
      setOutcome({ control: "setting-models-dir", kind: "failed", error });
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
      <Card title={t("settings.section.general")}>
        <Field
          name={t("settings.language")}
          id="setting-language"
          outcome={outcome_at("setting-language")}
          control={<Choice id="setting-language" value={settings.language} options={LANGUAGE_NAMES} onChange={(value) => change("setting-language", { language: value })} />}
        />
        <Field
          name={t("settings.theme")}
          id="setting-theme"
          outcome={outcome_at("setting-theme")}
          control={
            <Choice
              id="setting-theme"
              value={settings.theme}
              options={THEMES.map((theme) => [theme, t(`settings.themeOption.${theme}`)] as const)}
              onChange={(value) => change("setting-theme", { theme: value })}
            />
          }
        />
      </Card>
      <VoiceSettingsCard
        voiceLanguage={settings.voice_language}
        platform={platform}
        language={language}
        onVoiceLanguage={(value) => change("voice-language", { voice_language: value })}
        languageOutcome={outcome_at("voice-language")}
      />
      <Card title={t("settings.section.performance")}>
        <Field
          name={t("settings.autoLoadLastModel")}
          id="setting-auto-load"
          outcome={outcome_at("setting-auto-load")}
          control={
            <input
              id="setting-auto-load"
              data-testid="setting-auto-load"
              type="checkbox"
              checked={settings.auto_load_last_model}
              onChange={(event) => change("setting-auto-load", { auto_load_last_model: event.target.checked })}
            />
          }
        />
        <Field
          name={t("settings.profile")}
          hint={t(`settings.profileHint.${settings.performance_profile}`)}
          id="setting-profile"
          outcome={outcome_at("setting-profile")}
          control={
            <Choice
              id="setting-profile"
              value={settings.performance_profile}
              options={PROFILES.map((profile) => [profile, t(`settings.profileOption.${profile}`)] as const)}
              onChange={(value) => change("setting-profile", { performance_profile: value })}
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
          outcome={outcome_at("setting-memory-policy")}
          control={
            <Choice
              id="setting-memory-policy"
              value={settings.memory_policy}
              options={POLICIES.map((policy) => [policy, t(`hardware.policy.${policy}`)] as const)}
              onChange={(value) => change("setting-memory-policy", { memory_policy: value })}
            />
          }
        />
        <Field
          name={t("settings.idleUnload")}
          hint={t("settings.idleUnloadHint")}
          id="setting-idle-unload"
          outcome={outcome_at("setting-idle-unload")}
          control={
            <Choice
              id="setting-idle-unload"
              value={idle === null ? FOLLOW_PROFILE : String(idle)}
              options={idle_options}
              onChange={(value) => change("setting-idle-unload", { unload_after_idle_minutes: value === FOLLOW_PROFILE ? null : Number(value) })}
            />
          }
        />
      </Card>
      <Card title={t("settings.section.storage")}>
        <Field
          name={t("settings.modelsDir")}
          hint={t("settings.modelsDirHint")}
          outcome={outcome_at("setting-models-dir")}
          control={
            <div className="settings__path">
              <span className="mono" data-testid="setting-models-dir">
                {settings.models_dir ?? t("settings.modelsDirDefault")}
              </span>
              <Button small onClick={() => void choose_models_dir()}>
                {t("common.choose")}
              </Button>
              {settings.models_dir !== null && (
                <Button small variant="ghost" onClick={() => change("setting-models-dir", { models_dir: null })}>
                  {t("settings.modelsDirReset")}
                </Button>
              )}
            </div>
          }
        />
        <Field
          name={t("settings.downloads")}
          id="setting-downloads"
          outcome={outcome_at("setting-downloads")}
          control={
            <NumberSetting
              {...number_field("setting-downloads", "max_concurrent_downloads", DOWNLOADS_RANGE)}
              // An empty field reads as 0, which is held to 1 as the back end would.
              empty={0}
            />
          }
        />
      </Card>
      <Card title={t("settings.expert")} hint={t("settings.expertHint")}>
        <Field
          name={t("settings.contextOverride")}
          id="setting-context"
          outcome={outcome_at("setting-context")}
          control={
            <NumberSetting
              {...number_field("setting-context", "context_length_override", CONTEXT_RANGE)}
              placeholder={t("settings.automatic")}
              empty={null}
            />
          }
        />
        <Field
          name={t("settings.threadsOverride")}
          id="setting-threads"
          outcome={outcome_at("setting-threads")}
          control={
            <NumberSetting
              {...number_field("setting-threads", "threads_override", THREADS_RANGE)}
              placeholder={t("settings.automatic")}
              empty={null}
            />
          }
        />
      </Card>
      <Card title={t("settings.section.privacy")}>
        <Field
          name={t("settings.telemetry")}
          hint={t("settings.telemetryHint")}
          outcome={outcome_at("setting-telemetry")}
          control={<Switch id="setting-telemetry" on={settings.telemetry_enabled} label={t("settings.telemetry")} onChange={(on) => change("setting-telemetry", { telemetry_enabled: on })} />}
        />
        <Field
          name={t("settings.remoteAi")}
          hint={t("settings.remoteAiHint")}
          outcome={outcome_at("setting-remote-ai")}
          control={<Switch id="setting-remote-ai" on={settings.allow_remote_ai} label={t("settings.remoteAi")} onChange={(on) => change("setting-remote-ai", { allow_remote_ai: on })} />}
        />
      </Card>
      <HardwareCard runtime={runtime} language={language} />
    </ViewFrame>
  );
}
