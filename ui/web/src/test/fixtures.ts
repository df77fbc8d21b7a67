// Records the page suites build their fake back ends from.
import type { AppInfo, HardwareReport, ModelCard, VoiceStatus } from "../ipc/types";
import type { FakeBridge } from "./fake_bridge";

const MIB = 1024 ** 2;
export const GIB = 1024 ** 3;

/** An installed catalogue model that fits well; `extra` changes any field. */
export function model_card(id: string, extra: Partial<ModelCard> = {}): ModelCard {
  return {
    id,
    name: `Model ${id}`,
    publisher: "Maker",
    parameters: "1B",
    quantization: "q4_k_m",
    context_length: 4096,
    file_size_bytes: GIB,
    min_memory_bytes: 2 * GIB,
    license: "MIT",
    source: "catalog",
    sha256: "ab".repeat(32),
    download_url: "https://hub.example/m.gguf",
    languages: ["en"],
    use_cases: [],
    profile: {
      thinking: "no",
      sampling: null,
      sampling_thinking: null,
      publisher_language_count: null,
      verified_languages: [],
      verified_with: null,
      caveat: null,
    },
    fit: "good",
    memory_class_gb: 8,
    recommended: false,
    downloadable: true,
    installed: true,
    verified: true,
    damaged: false,
    loaded: false,
    blocked_reason: null,
    compatibility: "compatible",
    loadable: true,
    needs_risk_confirmation: false,
    needs_load_warning: false,
    unloading_would_help: false,
    reasons: ["models.reason.fits_comfortably", "models.reason.estimate_planned"],
    required_bytes: 2 * GIB,
    estimate_source: "planned",
    reduced_context_length: 512,
    budget_after_unload_bytes: null,
    budget_if_calm_bytes: null,
    requirements: {
      model_memory: { bytes: 2 * GIB, source: "planned" },
      recommended_total_ram_bytes: 8 * GIB,
      recommended_cpu_cores: 4,
      cpu_architectures: ["x86_64"],
      accelerators: ["cpu"],
      vram_for_full_offload_bytes: GIB,
      cpu_only: "comfortable",
    },
    planned_context_length: 4096,
    budget_bytes: 8 * GIB,
    tier: null,
    ...extra,
  };
}

/** What `app_info` answers on this build. */
export const APP_INFO: AppInfo = {
  name: "Quelvarn",
  version: "1.1.0-beta.4",
  host_api_version: "0.2.0",
  schema_version: 3,
  data_dir: "/data",
  models_dir: "/data/models",
  plugins_dir: "/data/plugins",
  target_os: "linux",
  target_arch: "x86_64",
  author: "",
  vendor: "",
  homepage: "",
  initial_section: null,
};

/** A Linux machine with 16 GB, half of it free. */
export const HARDWARE_REPORT: HardwareReport = {
  hardware: {
    os: "Linux",
    os_version: "6.1",
    arch: "x86_64",
    cpu_brand: "Test CPU",
    cpu_cores_physical: 8,
    cpu_cores_logical: 16,
    cpu_cores_performance: null,
    cpu_cores_efficiency: null,
    cpu_cores_usable: 4,
    gpu_name: null,
    gpu_cores: null,
    accelerators: ["cpu"],
    unified_memory: false,
    total_memory_bytes: 16 * 1024 * MIB,
    available_memory_bytes: 8 * 1024 * MIB,
    wired_memory_bytes: 0,
    compressed_memory_bytes: 0,
    swap_used_bytes: 0,
    swap_total_bytes: 2 * 1024 * MIB,
    free_disk_bytes: 100 * 1024 * MIB,
    power_source: { source: "battery", percent: null },
    thermal: "nominal",
    memory_pressure: "warning",
    paging: { pageouts_per_sec: 0, swapouts_per_sec: null, interval_secs: 20, page_size_bytes: 4096 },
    measured_at: 1_765_000_000,
  },
  profile: "balanced",
  budget: { bytes: 6 * 1024 * MIB, basis: "available_memory", reasons: ["hardware.budget.from_available"] },
  recommended_threads: 6,
  swap_is_heavy: false,
  backend_version: null,
  backend_flag_count: null,
  generations_in_flight: 0,
  budget_after_unload: null,
  loaded_resident_bytes: null,
  policy: "balanced",
};

/** Dictation ready: the program found, a microphone, the base speech model installed and selected. */
export const VOICE_STATUS: VoiceStatus = {
  backendAvailable: true,
  backendVersion: "1.7.6",
  microphonePresent: true,
  installedModels: [{ id: "whisper-base-q5_1", path: "/data/voice/base.bin", bytes: 57 * MIB }],
  selectedModel: "whisper-base-q5_1",
  language: "auto",
  recording: false,
  transcribing: false,
};

/** The voice commands of a recording whose stop answers with `stop`. */
export function voice_replies(stop: () => unknown): FakeBridge["replies"] {
  return {
    voice_status: () => VOICE_STATUS,
    start_voice_recording: () => null,
    stop_voice_recording: stop,
    cancel_voice_recording: () => null,
    voice_level: () => -30,
  };
}
