import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Notice } from "../components/Notice";
import { init_catalogues } from "../i18n/catalogues";
import { failure_text, is_inside_shell } from "../ipc/client";
import { app_info, get_runtime_status, get_settings } from "../ipc/commands";
import type { AppInfo, AppSettings, RuntimeStatus, Section } from "../ipc/types";
import { AboutView } from "../views/AboutView";
import { AgentView } from "../views/AgentView";
import { ChatView } from "../views/ChatView";
import { DocumentsView } from "../views/DocumentsView";
import { ModelsView } from "../views/ModelsView";
import { Onboarding } from "../views/Onboarding";
import { PluginsView } from "../views/PluginsView";
import { SettingsView } from "../views/SettingsView";
import { PLACEHOLDER_SETTINGS, RUNTIME_POLL_MS } from "./sections";
import { Sidebar } from "./Sidebar";
import { DamagedModels, damaged_model_of } from "./damaged_models";
import { apply_theme } from "./theme";

// Kept as the cause rather than as text so that it follows a language switch.
type BootProblem = { kind: "browser" } | { kind: "failed"; error: unknown };

export function AppShell() {
  const { t } = useTranslation();
  const [section, setSection] = useState<Section>("chat");
  const [settings, setSettings] = useState<AppSettings>(PLACEHOLDER_SETTINGS);
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [runtime, setRuntime] = useState<RuntimeStatus | null>(null);
  const [boot, setBoot] = useState<BootProblem | null>(() => (is_inside_shell() ? null : { kind: "browser" }));
  const [onboarding, setOnboarding] = useState(false);
  // What the views learn of damaged model files outlives each view.
  const [damagedModels] = useState(() => new DamagedModels());

  useEffect(() => {
    if (!is_inside_shell()) return;
    let live = true;
    Promise.all([app_info(), get_settings(), get_runtime_status()]).then(
      ([app, stored, status]) => {
        if (!live) return;
        setInfo(app);
        if (app.initial_section) setSection(app.initial_section);
        setSettings(stored);
        setRuntime(status);
        if (!stored.onboarding_completed) setOnboarding(true);
        setBoot(null);
      },
      (error: unknown) => {
        if (live) setBoot({ kind: "failed", error });
      },
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!is_inside_shell()) return;
    // A failed poll keeps the last status: a stopped back end leaves the badge as it was.
    const timer = setInterval(() => {
      get_runtime_status().then(setRuntime, () => undefined);
    }, RUNTIME_POLL_MS);
    return () => clearInterval(timer);
  }, []);

  // A model that loaded is not damaged, whatever was found before.
  const loaded_model = runtime?.state === "ready" ? runtime.model_id : null;
  useEffect(() => {
    if (loaded_model) damagedModels.forget(loaded_model);
  }, [loaded_model, damagedModels]);

  // A dormant model's load (the start-up load of the last model) refused as damaged is known only from
  // the status. Learnt once as the status turns so, not at every poll: a new file downloaded while the
  // status still tells the old refusal is not damaged.
  const refused_model = runtime?.state === "failed" ? damaged_model_of(runtime) : null;
  useEffect(() => {
    if (refused_model) damagedModels.found_damaged(refused_model);
  }, [refused_model, damagedModels]);

  useEffect(() => apply_theme(settings.theme), [settings.theme]);

  useEffect(() => {
    init_catalogues(settings.language);
    document.documentElement.setAttribute("lang", settings.language);
  }, [settings.language]);

  const refresh_runtime = useCallback(() => {
    if (is_inside_shell()) get_runtime_status().then(setRuntime, () => undefined);
  }, []);

  const leave_onboarding = (next: Section) => {
    setOnboarding(false);
    setSettings((current) => ({ ...current, onboarding_completed: true }));
    setSection(next);
    refresh_runtime();
  };

  const language = settings.language;
  if (onboarding) {
    return (
      <Onboarding
        language={language}
        onFinish={() => leave_onboarding("chat")}
        onSkip={() => leave_onboarding("models")}
        damagedModels={damagedModels}
      />
    );
  }

  const go_to_models = () => setSection("models");
  const boot_text = boot && (boot.kind === "browser" ? t("error.browserOnly") : failure_text(boot.error, t));

  return (
    <div className="app-shell">
      <Sidebar section={section} version={info?.version ?? null} runtime={runtime} onSelect={setSection} />
      <main className="main">
        {boot_text && (
          <div className="main__boot">
            <Notice tone="warning">{boot_text}</Notice>
          </div>
        )}
        {section === "chat" && (
          <ChatView
            language={language}
            runtime={runtime}
            onGoToModels={go_to_models}
            onRuntimeChange={setRuntime}
            damagedModels={damagedModels}
          />
        )}
        {section === "agent" && <AgentView />}
        {section === "models" && (
          <ModelsView language={language} runtime={runtime} onRuntimeChange={setRuntime} damagedModels={damagedModels} />
        )}
        {section === "plugins" && <PluginsView language={language} runtime={runtime} />}
        {section === "documents" && <DocumentsView language={language} runtime={runtime} onGoToModels={go_to_models} />}
        {section === "settings" && (
          <SettingsView
            settings={settings}
            language={language}
            runtime={runtime}
            platform={info?.target_os ?? null}
            onSettingsChange={setSettings}
          />
        )}
        {section === "about" && <AboutView info={info} />}
      </main>
    </div>
  );
}
