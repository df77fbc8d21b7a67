// Records exchanged with the back end. Result and event fields are snake_case unless the
// back end sends them camelCase (agent, voice and speech-model records).

export type Section = "chat" | "agent" | "models" | "plugins" | "documents" | "settings" | "about";
export type ThinkingSupport = "unknown" | "no" | "optional" | "always";
export type MemoryPolicy = "safe" | "balanced" | "advanced";
export type PerformanceProfile = "eco" | "balanced" | "performance";
export type Theme = "light" | "dark" | "system";

/**
 * Facts the back end sends beside a failure's English text, so that the page can word its cause:
 * `reason` ("no_address", "checksum_mismatch", …), `host`, `status`, `seconds`, `limit_ms`, `limit_bytes`.
 */
export type FailureFields = Readonly<Record<string, string | number>>;

export interface CommandError {
  code: string;
  message: string;
  fields?: FailureFields;
}

export interface AppInfo {
  name: string;
  version: string;
  host_api_version: string;
  schema_version: number;
  data_dir: string;
  models_dir: string;
  plugins_dir: string;
  target_os: string;
  target_arch: string;
  author: string;
  vendor: string;
  homepage: string;
  initial_section: Exclude<Section, "agent"> | null;
}

export interface AppSettings {
  language: "en" | "de";
  theme: Theme;
  performance_profile: PerformanceProfile;
  memory_policy: MemoryPolicy;
  models_dir: string | null;
  data_dir: string | null;
  telemetry_enabled: boolean;
  allow_remote_ai: boolean;
  max_concurrent_downloads: number;
  selected_model_id: string | null;
  auto_load_last_model: boolean;
  unload_after_idle_minutes: number | null;
  context_length_override: number | null;
  threads_override: number | null;
  onboarding_completed: boolean;
  voice_language: "auto" | "en" | "de" | "ru" | "uk";
  speech_model_id: string | null;
  chat_thinking: boolean;
}

// --- runtime and hardware -------------------------------------------------

export interface LoadedModel {
  model_id: string;
  backend: string;
  accelerator: string;
  context_length: number;
  gpu_layers: number;
  threads: number;
  port: number;
  pid: number;
  loaded_at: number;
  load_ms: number;
  thinking: ThinkingSupport;
}

export type RuntimeStatus =
  | { state: "not_configured"; reason: string }
  | { state: "idle" }
  | { state: "dormant"; model_id: string }
  | { state: "loading"; model_id: string }
  | ({ state: "ready" } & LoadedModel)
  | { state: "failed"; code: string; message: string; fields?: FailureFields };

export type BackendCheck =
  | { state: "ready"; path: string; version: string }
  | { state: "broken"; path: string; detail: string }
  | { state: "blocked"; path: string; detail: string }
  | { state: "not_found"; detail: string }
  | { state: "missing"; path: string };

export interface RuntimeDiagnostics {
  backend_version: string | null;
  backend_path: string | null;
  port: number | null;
  pid: number | null;
  resident_bytes: number | null;
  context_length: number | null;
  gpu_layers: number | null;
  threads: number | null;
  kv_cache_bytes: number | null;
  plan_notes: string[];
  log_tail: string[] | string;
}

export interface HardwareProfile {
  os: string;
  os_version: string | null;
  arch: string;
  cpu_brand: string | null;
  cpu_cores_physical: number;
  cpu_cores_logical: number;
  cpu_cores_performance?: number | null;
  cpu_cores_efficiency?: number | null;
  /** The processors this program may run on (affinity, a container's limits); may be fewer than the machine's. */
  cpu_cores_usable?: number | null;
  gpu_name: string | null;
  gpu_cores: number | null;
  accelerators: string[];
  unified_memory: boolean;
  total_memory_bytes: number;
  available_memory_bytes: number;
  wired_memory_bytes: number;
  compressed_memory_bytes: number;
  swap_used_bytes: number;
  swap_total_bytes: number;
  free_disk_bytes?: number | null;
  power_source: { source: "ac" | "battery" | "unknown"; percent: number | null };
  thermal: "nominal" | "throttled" | "unknown";
  memory_pressure: "normal" | "warning" | "critical" | "unknown";
  paging: {
    pageouts_per_sec: number | null;
    swapouts_per_sec: number | null;
    interval_secs: number | null;
    page_size_bytes: number | null;
  } | null;
  paging_level?: "idle" | "light" | "heavy" | "unknown";
  measured_at: number;
}

export interface MemoryBudget {
  bytes: number | null;
  basis: "available_memory" | "total_memory" | "unknown";
  reasons: string[];
  [more: string]: unknown;
}

export interface HardwareReport {
  hardware: HardwareProfile;
  profile: PerformanceProfile;
  budget: MemoryBudget;
  recommended_threads: number;
  swap_is_heavy: boolean;
  backend_version: string | null;
  backend_flag_count: number | null;
  generations_in_flight: number;
  budget_after_unload: MemoryBudget | null;
  loaded_resident_bytes: number | null;
  policy: MemoryPolicy;
}

export interface BenchmarkResult {
  model_id: string;
  backend: string;
  profile: PerformanceProfile;
  accelerator: string;
  context_length: number;
  gpu_layers: number;
  threads: number;
  batch_size: number;
  kv_cache_type: string;
  load_ms: number;
  prompt_tokens: number;
  completion_tokens: number;
  first_token_ms: number;
  total_ms: number;
  tokens_per_second: number | null;
  peak_resident_bytes: number | null;
  prompt: string;
  max_tokens: number;
  measured_at: number;
}

// --- chat -------------------------------------------------------------------

export type Role = "system" | "user" | "assistant";

export interface Conversation {
  id: string;
  title: string;
  model_id: string | null;
  created_at: number;
  updated_at: number;
}

export interface ChatMessage {
  id: string;
  conversation_id: string;
  role: Role;
  content: string;
  created_at: number;
  error_code: string | null;
}

export interface ConversationHit {
  conversation: Conversation;
  excerpt: string | null;
  matched_title: boolean;
}

export interface SendOutcome {
  message: ChatMessage;
  conversation?: Conversation;
  request_id: string | null;
  pending_reason: string | null;
  dropped_from_context: number;
}

export interface RegenerateOutcome {
  removed: number;
  request_id: string | null;
  pending_reason: string | null;
  dropped_from_context: number;
}

export interface ExportedFile {
  suggested_name: string;
  contents: string;
}

export interface GenerationStats {
  prompt_tokens: number;
  completion_tokens: number;
  first_token_ms: number | null;
  total_ms: number;
}

/** An answer still being written; `started` once its stream has opened (it holds the model). */
export interface RunningAnswer {
  conversation_id: string;
  request_id: string;
  started: boolean;
}

type ChatEventBase = { conversation_id: string; request_id: string };
export type ChatEvent = ChatEventBase &
  (
    | { kind: "started" }
    | { kind: "token"; text: string }
    | { kind: "reasoning"; text: string }
    | {
        kind: "finished";
        message: ChatMessage;
        stop_reason: string;
        stats: GenerationStats;
        tokens_per_second: number | null;
      }
    | { kind: "failed"; code: string; message: string }
  );

// --- model library ------------------------------------------------------------

export type FitVerdict = "good" | "tight" | "too_large" | "unknown";
export type ModelCompatibility =
  | "recommended"
  | "compatible"
  | "limited"
  | "reduced_context"
  | "memory_pressure"
  | "too_large"
  | "unsupported_architecture"
  | "unknown";
export type EstimateSource = "measured" | "planned" | "catalog" | "unknown";
export type ModelSource = "catalog" | "imported" | "link";
export type Quantization = "q2_k" | "q3_k_m" | "q4_k_m" | "q5_k_m" | "q6_k" | "q8_0" | "f16" | "other";
export type UseCase =
  | "general_chat"
  | "programming"
  | "writing"
  | "translation"
  | "reasoning"
  | "multilingual"
  | "low_resource";
export type CpuOnlyVerdict = "comfortable" | "slow" | "impractical" | "unknown";
export type RecommendationTier = "fast" | "balanced" | "quality";

export interface Sampling {
  temperature: number;
  top_p: number | null;
  top_k: number | null;
  min_p: number | null;
  presence_penalty: number | null;
  repeat_penalty: number | null;
}

export interface ModelProfile {
  thinking: ThinkingSupport;
  sampling: Sampling | null;
  sampling_thinking: Sampling | null;
  publisher_language_count: number | null;
  verified_languages: string[];
  verified_with: string | null;
  /** A `models.caveat.*` key. */
  caveat: string | null;
}

export interface ModelDescriptor {
  id: string;
  name: string;
  publisher: string | null;
  parameters: string | null;
  quantization: Quantization;
  context_length: number | null;
  file_size_bytes: number | null;
  min_memory_bytes: number | null;
  license: string | null;
  source: ModelSource;
  sha256: string | null;
  download_url: string | null;
  languages: string[];
  use_cases: UseCase[];
  profile: ModelProfile;
}

export interface ModelRequirements {
  model_memory: { bytes: number | null; source: EstimateSource };
  recommended_total_ram_bytes: number | null;
  recommended_cpu_cores: number | null;
  cpu_architectures: string[];
  accelerators: string[];
  vram_for_full_offload_bytes: number | null;
  cpu_only: CpuOnlyVerdict;
}

export interface ModelCard extends ModelDescriptor {
  fit: FitVerdict;
  memory_class_gb: number | null;
  recommended: boolean;
  downloadable: boolean;
  installed: boolean;
  verified: boolean;
  /** The installed file no longer has its recorded size, or no longer starts as a GGUF file. */
  damaged: boolean;
  loaded: boolean;
  /** A `models.blocked.*` key. */
  blocked_reason: string | null;
  compatibility: ModelCompatibility;
  loadable: boolean;
  needs_risk_confirmation: boolean;
  needs_load_warning: boolean;
  unloading_would_help: boolean;
  /** Message keys, the verdict's first. */
  reasons: string[];
  required_bytes: number | null;
  estimate_source: EstimateSource;
  reduced_context_length: number | null;
  budget_after_unload_bytes: number | null;
  budget_if_calm_bytes: number | null;
  requirements: ModelRequirements;
  planned_context_length: number | null;
  budget_bytes: number | null;
  tier: RecommendationTier | null;
}

export interface SwitchPlan {
  from_model_id: string | null;
  to_model_id: string;
  recoverable_bytes: number | null;
  requires_unload: boolean;
  generations_in_flight: number;
  required_bytes: number | null;
  budget_now_bytes: number | null;
  budget_after_unload_bytes: number | null;
  fits_after_unload: boolean;
  notes: string[];
}

export interface LoadPlan {
  context_length: number;
  gpu_layers: number;
  threads: number;
  accelerator: string;
  kv_cache_bytes: number | null;
  memory_budget_bytes: number | null;
  estimated_total_bytes: number | null;
  notes: string[];
}

export interface ModelRecommendation {
  tier: RecommendationTier;
  model_id: string | null;
  model_name: string | null;
  reasons: string[];
}

export interface PartialDownload {
  model_id: string;
  received_bytes: number;
  total_bytes: number | null;
  started_at: number;
}

/** The answer of `verify_model`, tagged by `result`. */
export type Verification =
  | { result: "verified"; sha256: string }
  | { result: "mismatch"; expected: string; actual: string }
  | { result: "no_trusted_checksum"; actual: string };

/** A failed download: the failure record and the bytes of the partial file kept for a resume (0: none). */
export interface DownloadFailure {
  code: string;
  message: string;
  kept_bytes: number;
  fields?: FailureFields;
}

export type DownloadEvent = { model_id: string } & (
  | { state: "queued" | "verifying" | "done" | "cancelled" }
  | { state: "downloading"; received_bytes: number; total_bytes: number | null; bytes_per_second: number }
  | ({ state: "failed" } & DownloadFailure)
);

export interface ImportProgress {
  copied_bytes: number;
  total_bytes: number;
}

/** One reason a GGUF file cannot be added. */
export type GgufProblem =
  | { kind: "vision_projector" }
  | { kind: "embedding_model" }
  | { kind: "split_file"; parts: number }
  | { kind: "unknown_architecture"; architecture: string }
  | { kind: "no_chat_template" }
  | { kind: "not_enough_disk"; needed_bytes: number; free_bytes: number }
  | { kind: "not_enough_memory"; needed_bytes: number; budget_bytes: number }
  | { kind: "duplicate_key"; key: string }
  | { kind: "incomplete_file"; file_size_bytes: number; needed_bytes: number }
  | { kind: "no_tensors" }
  | { kind: "damaged_tensor_table"; fault: TensorTableFault };

/** What a damaged tensor table holds that the inference runtime refuses. */
export type TensorTableFault =
  | "count"
  | "alignment"
  | "name"
  | "duplicate_name"
  | "dimensions"
  | "size"
  | "type"
  | "row"
  | "offset";

/** What a GGUF header says about the model; also the header of a linked file. */
export interface GgufInspection {
  file_name: string;
  file_size_bytes: number;
  name: string;
  architecture: string;
  size_label: string | null;
  quantization: Quantization;
  quantization_label: string;
  context_length: number | null;
  license: string | null;
  organization: string | null;
  languages: string[];
  has_chat_template: boolean;
  thinking: ThinkingSupport;
  sampling: Sampling | null;
  estimated_memory_bytes: number;
  problems: GgufProblem[];
}

/** The answer of `inspect_gguf_file`: the inspection with its fit on this machine. */
export interface GgufFileInspection extends GgufInspection {
  fit: FitVerdict;
  memory_class_gb: number | null;
  free_disk_bytes: number | null;
}

/** A file on the model hub, pinned to one commit. */
export interface HubFile {
  owner: string;
  repo: string;
  path: string;
  file_name: string;
  revision: string;
  size_bytes: number;
  sha256: string;
  license: string | null;
  url: string;
  inspection: GgufInspection | null;
}

export interface LinkInspection {
  file: HubFile;
  problems: GgufProblem[];
  fit: FitVerdict;
  memory_class_gb: number | null;
  estimated_memory_bytes: number | null;
}

export interface InstalledModel {
  descriptor: ModelDescriptor;
  path: string;
  installed_at: number;
  verified: boolean;
  damaged: boolean;
}

// --- documents --------------------------------------------------------------------

export type DocumentFormat = "plain_text" | "markdown" | "docx" | "pdf";
export type DocumentTask = "summarize" | "ask" | "translate";

export interface OpenDocument {
  id: string;
  name: string;
  format: DocumentFormat;
  size_bytes: number;
  characters: number;
  words: number;
  estimated_tokens: number;
  state: { kind: "ready" | "truncated" };
  opened_at: number;
}

export type Coverage =
  | { coverage: "complete"; chunks: number }
  | { coverage: "multi_pass"; chunks: number }
  | { coverage: "partial"; chunks_used: number; chunks_total: number; fraction: number };

export interface DocumentTaskPlan {
  document_id: string;
  task: DocumentTask;
  context_length: number;
  estimated_tokens: number;
  chunk_count: number;
  passes: number;
  coverage: Coverage;
  coverage_key: string;
  document_truncated: boolean;
}

export interface DocumentRun {
  run_id: string;
  plan: DocumentTaskPlan;
}

export type DocumentEvent = { run_id: string } & (
  | { kind: "started"; document_id: string; passes: number }
  | { kind: "pass"; index: number; total: number }
  | { kind: "token"; text: string }
  | { kind: "cancelled"; text: string }
  | { kind: "failed"; code: string; message: string }
  | {
      kind: "finished";
      document_id: string;
      text: string;
      coverage: Coverage;
      coverage_key: string;
      fence_was_escaped: boolean;
      looks_like_injection: boolean;
    }
);

// --- folder agent -----------------------------------------------------------------

export interface AgentGrant {
  id: string;
  path: string;
  label: string;
  enabled: boolean;
  createdAt: number;
  available: boolean;
}

/** Where a piece of text came from. */
export interface SourceRef {
  grantId: string;
  path: string;
  fromLine: number | null;
  toLine: number | null;
  page: number | null;
}

/** A source of an answer, with the citation shown for it. */
export interface AgentSource extends SourceRef {
  citation: string;
}

export interface LineMatch {
  line: number;
  text: string;
  /** A secret in the line was masked. */
  redacted: boolean;
}

export interface AgentHit {
  grantId: string;
  relativePath: string;
  name: string;
  /** Lower-cased; empty when the name has none. */
  extension: string;
  sizeBytes: number;
  modifiedAt: number | null;
  lines: LineMatch[];
}

export interface AgentAnswer {
  text: string;
  sources: AgentSource[];
  hits: AgentHit[];
  filesExamined: number;
  bytesRead: number;
  millis: number;
  stoppedBecause: string;
  guessed: boolean;
  explanation: string;
  injectionSeen: boolean;
  redacted: boolean;
  searchOnly: boolean;
}

export interface ToolOutput {
  tool: string;
  text: string;
  sources: SourceRef[];
  redacted: boolean;
}

export interface AgentProgress {
  step: number;
  action: "plan" | "search" | "found" | "warning" | "ask";
  detail: string;
}

// --- voice ----------------------------------------------------------------------------

export interface VoiceStatus {
  backendAvailable: boolean;
  /** Empty when no program was found or it named no version. */
  backendVersion: string;
  /** Null when it is not known. */
  microphonePresent: boolean | null;
  installedModels: { id: string; path: string; bytes: number }[];
  /** The model dictation uses, installed or not (then the catalogue's base model). */
  selectedModel: string;
  language: string;
  recording: boolean;
  transcribing: boolean;
}

export interface SpeechModelInfo {
  id: string;
  name: string;
  downloadBytes: number;
  diskBytes: number;
  runtimeBytes: number;
  sha256: string;
  licence: string;
  multilingual: boolean;
  installed: boolean;
}

export interface Transcription {
  text: string;
  language: string;
  milliseconds: number;
}

export interface SpeechDownload {
  modelId: string;
  receivedBytes: number;
  totalBytes: number | null;
  percent: number;
  done: boolean;
  error: string | null;
  /** The failure's interface code ("network" when the host could not be reached). */
  errorCode?: string | null;
  /** The failure's facts for its cause line. */
  errorFields?: FailureFields;
}

// --- plug-ins -----------------------------------------------------------------------------

export interface PermissionGrant {
  granted: string[];
  allowed_hosts: string[];
  allowed_paths: string[];
}

export interface PluginCapability {
  id: string;
  title: string;
  description: string | null;
  entry: string | null;
}

export interface PluginManifest {
  id: string;
  name: string;
  version: string;
  host_api: string;
  kind: "wasm" | "skill";
  description: string | null;
  author: string | null;
  license: string | null;
  homepage: string | null;
  /** Null for a plug-in without a module (kind skill). */
  entrypoint: string | null;
  /** Permission names; read as empty when missing. */
  permissions?: string[];
  capabilities: PluginCapability[];
  model_requirement: {
    min_context_length: number | null;
    min_memory_bytes: number | null;
    preferred_model_ids: string[];
  } | null;
  sha256: string | null;
}

export interface InstalledPlugin {
  manifest: PluginManifest;
  enabled: boolean;
  /** What the user granted; a missing list reads as empty. */
  granted: Partial<PermissionGrant>;
  installed_at: number;
  path: string;
  compatible: boolean;
  entry_sha256: string | null;
}

export interface PluginRuntimeInfo {
  host_api_version: string;
  host_functions: { name: string; permission: string | null }[];
  memory_limit_bytes: number;
  timeout_ms: number;
  max_host_calls: number;
  max_input_bytes: number;
  max_output_bytes: number;
  inference_is_mock: boolean;
}

/** What became of one call into Quelvarn; `permission` is the missing one's display name. */
export type HostCallOutcome =
  | "allowed"
  | "throttled"
  | { denied: { permission: string } }
  | { failed: { code: string } };

export interface HostCall {
  function: string;
  outcome: HostCallOutcome;
}

export interface RunOutcome {
  output: string;
  used_mock_ai: boolean;
  host_calls: HostCall[];
  duration_ms: number;
}

// --- about ---------------------------------------------------------------------------------

export interface UpdateInfo {
  current: string;
  latest: string;
  newer_available: boolean;
  download_page: string;
}
