import type { IconName } from "../components/Icon";
import type { AppSettings, Section } from "../ipc/types";

export const SECTIONS: readonly { id: Section; icon: IconName; label: string }[] = [
  { id: "chat", icon: "chat", label: "nav.chat" },
  { id: "agent", icon: "search", label: "nav.agent" },
  { id: "models", icon: "cube", label: "nav.models" },
  { id: "plugins", icon: "puzzle", label: "nav.plugins" },
  { id: "documents", icon: "document", label: "nav.documents" },
  { id: "settings", icon: "settings", label: "nav.settings" },
  { id: "about", icon: "info", label: "nav.about" },
];

export const RUNTIME_POLL_MS = 4000;

/**
 * Used until `get_settings` answers: the back end's defaults, except that onboarding counts as
 * done, so the first-run flow appears only when the real settings ask for it.
 */
export const PLACEHOLDER_SETTINGS: AppSettings = {
  language: "en",
  theme: "system",
  performance_profile: "balanced",
  memory_policy: "balanced",
  models_dir: null,
  data_dir: null,
  telemetry_enabled: false,
  allow_remote_ai: false,
  max_concurrent_downloads: 2,
  selected_model_id: null,
  auto_load_last_model: true,
  unload_after_idle_minutes: null,
  context_length_override: null,
  threads_override: null,
  voice_language: "auto",
  speech_model_id: null,
  onboarding_completed: true,
  chat_thinking: false,
};
