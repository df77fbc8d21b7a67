// One typed wrapper per back-end command the page calls. Argument keys are camelCase;
// records passed inside an argument keep their own field names.
import { EVENTS, invoke_and_follow, invoke_command as call, type Started } from "./client";
import type * as T from "./types";

// --- application ---------------------------------------------------------------------
export const app_info = () => call<T.AppInfo>("app_info");
export const get_settings = () => call<T.AppSettings>("get_settings");
export const save_settings = (settings: T.AppSettings) => call<T.AppSettings>("save_settings", { settings });
export const set_chat_thinking = (enabled: boolean) => call<T.AppSettings>("set_chat_thinking", { enabled });
export const report_interface_error = (command: string, code: string, detail: string) =>
  call<null>("report_interface_error", { command, code, detail });
export const third_party_notices = () => call<string>("third_party_notices");
export const save_text_file = (path: string, contents: string) => call<string>("save_text_file", { path, contents });

// --- runtime and hardware ------------------------------------------------------------------
export const get_runtime_status = () => call<T.RuntimeStatus>("get_runtime_status");
export const get_runtime_diagnostics = () => call<T.RuntimeDiagnostics>("get_runtime_diagnostics");
export const get_hardware_report = () => call<T.HardwareReport>("get_hardware_report");
export const run_benchmark = (maxTokens: number | null = null) => call<T.BenchmarkResult>("run_benchmark", { maxTokens });
export const start_runtime = (modelId: string, acceptRisk: boolean) =>
  call<T.LoadedModel>("start_runtime", { modelId, acceptRisk });
export const stop_runtime = () => call<T.RuntimeStatus>("stop_runtime");
export const restart_runtime = () => call<T.LoadedModel>("restart_runtime");
export const recheck_runtime = (retry: boolean) => call<T.BackendCheck>("recheck_runtime", { retry });
export const switch_model = (modelId: string, interruptGeneration: boolean, acceptRisk: boolean) =>
  call<T.LoadedModel>("switch_model", { modelId, interruptGeneration, acceptRisk });
export const cancel_generation = (requestId: string) => call<null>("cancel_generation", { requestId });
export const list_running_answers = () => call<T.RunningAnswer[]>("list_running_answers");

// --- conversations ---------------------------------------------------------------------------
export const list_conversations = () => call<T.Conversation[]>("list_conversations");
export const create_conversation = (title: string | null) => call<T.Conversation>("create_conversation", { title });
export const rename_conversation = (id: string, title: string) =>
  call<T.Conversation>("rename_conversation", { id, title });
export const delete_conversation = (id: string) => call<null>("delete_conversation", { id });
export const list_messages = (conversationId: string) => call<T.ChatMessage[]>("list_messages", { conversationId });
export const delete_message = (id: string) => call<null>("delete_message", { id });
export const search_conversations = (query: string, limit = 50) =>
  call<T.ConversationHit[]>("search_conversations", { query, limit });
export const export_conversation = (id: string, format: "markdown" | "json") =>
  call<T.ExportedFile>("export_conversation", { id, format });
export const import_conversation = (path: string) => call<T.Conversation>("import_conversation", { path });

const chat_request = (reply: { request_id: string | null }) => reply.request_id;
const chat_payload = (payload: T.ChatEvent) => payload.request_id;

/** The reply comes with the `ai://chat` events of its answer that arrived before it. */
export const send_message = (conversationId: string, content: string): Promise<Started<T.SendOutcome, T.ChatEvent>> =>
  invoke_and_follow<T.SendOutcome, typeof EVENTS.chat>(EVENTS.chat, "send_message", { conversationId, content }, chat_request, chat_payload);
export const edit_message = (messageId: string, content: string): Promise<Started<T.SendOutcome, T.ChatEvent>> =>
  invoke_and_follow<T.SendOutcome, typeof EVENTS.chat>(EVENTS.chat, "edit_message", { messageId, content }, chat_request, chat_payload);
export const regenerate_answer = (conversationId: string): Promise<Started<T.RegenerateOutcome, T.ChatEvent>> =>
  invoke_and_follow<T.RegenerateOutcome, typeof EVENTS.chat>(EVENTS.chat, "regenerate_answer", { conversationId }, chat_request, chat_payload);

// --- model library -----------------------------------------------------------------------------
export const list_models = () => call<T.ModelCard[]>("list_models");
export const plan_model_switch = (modelId: string) => call<T.SwitchPlan>("plan_model_switch", { modelId });
export const plan_model_load = (modelId: string) => call<T.LoadPlan>("plan_model_load", { modelId });
export const delete_model = (modelId: string) => call<null>("delete_model", { modelId });
/** Makes an installed model the chosen one without loading it. */
export const select_model = (modelId: string) => call<null>("select_model", { modelId });
export const get_model_recommendations = () => call<T.ModelRecommendation[]>("get_model_recommendations");
/** The first-run flow sends the id alone; the models view also says whether to start over. */
export const download_model = (modelId: string, restart?: boolean) =>
  call<null>("download_model", restart === undefined ? { modelId } : { modelId, restart });
export const cancel_download = (modelId: string) => call<null>("cancel_download", { modelId });
export const get_partial_download = (modelId: string) =>
  call<T.PartialDownload | null>("get_partial_download", { modelId });
export const discard_partial_download = (modelId: string) => call<null>("discard_partial_download", { modelId });
export const verify_model = (modelId: string) => call<T.Verification>("verify_model", { modelId });
export const inspect_gguf_file = (path: string) => call<T.GgufFileInspection>("inspect_gguf_file", { path });
export const import_gguf_model = (path: string) => call<T.InstalledModel>("import_gguf_model", { path });
export const cancel_import = () => call<null>("cancel_import");
export const inspect_model_link = (url: string) => call<T.LinkInspection>("inspect_model_link", { url });
/** The reply is the new model's id; its first `models://download` events may precede it. */
export const download_model_link = (url: string): Promise<Started<string, T.DownloadEvent>> =>
  invoke_and_follow(EVENTS.download, "download_model_link", { url }, (id: string) => id, (p) => p.model_id);

// --- documents ------------------------------------------------------------------------------------
export const list_documents = () => call<T.OpenDocument[]>("list_documents");
export const open_document = (path: string) => call<T.OpenDocument>("open_document", { path });
export const close_document = (id: string) => call<null>("close_document", { id });
export const plan_document_task = (documentId: string, task: T.DocumentTask) =>
  call<T.DocumentTaskPlan>("plan_document_task", { documentId, task });
/** The reply comes with the `documents://task` events of its run that arrived before it. */
export const run_document_task = (
  documentId: string,
  task: T.DocumentTask,
  input: string,
): Promise<Started<T.DocumentRun, T.DocumentEvent>> =>
  invoke_and_follow(
    EVENTS.document,
    "run_document_task",
    { request: { documentId, task, input } },
    (reply: T.DocumentRun) => reply.run_id,
    (p) => p.run_id,
  );
export const cancel_document_task = (runId: string) => call<null>("cancel_document_task", { runId });

// --- folder agent ---------------------------------------------------------------------------------
export const agent_grants = () => call<T.AgentGrant[]>("agent_grants");
export const agent_add_folder = (path: string) => call<T.AgentGrant[]>("agent_add_folder", { path });
export const agent_remove_folder = (grantId: string) => call<T.AgentGrant[]>("agent_remove_folder", { grantId });
export const agent_set_folder_enabled = (grantId: string, enabled: boolean) =>
  call<T.AgentGrant[]>("agent_set_folder_enabled", { grantId, enabled });
export const agent_ask = (question: string, includeNoisy: boolean) =>
  call<T.AgentAnswer>("agent_ask", { question, includeNoisy });
export const agent_preview = (path: string, fromLine: number | null, toLine: number | null) =>
  call<T.ToolOutput>("agent_preview", { path, fromLine, toLine });
export const agent_stop = () => call<null>("agent_stop");

// --- voice ------------------------------------------------------------------------------------------
export const voice_status = () => call<T.VoiceStatus>("voice_status");
export const speech_models = () => call<T.SpeechModelInfo[]>("speech_models");
export const recommend_speech_model = () => call<string>("recommend_speech_model");
export const select_speech_model = (modelId: string) => call<null>("select_speech_model", { modelId });
export const download_speech_model = (modelId: string) => call<null>("download_speech_model", { modelId });
export const cancel_speech_model_download = () => call<null>("cancel_speech_model_download");
export const delete_speech_model = (modelId: string) => call<null>("delete_speech_model", { modelId });
export const start_voice_recording = () => call<null>("start_voice_recording");
export const stop_voice_recording = () => call<T.Transcription>("stop_voice_recording");
export const cancel_voice_recording = () => call<null>("cancel_voice_recording");
export const voice_level = () => call<number | null>("voice_level");

// --- plug-ins ----------------------------------------------------------------------------------------
export const list_plugins = () => call<T.InstalledPlugin[]>("list_plugins");
export const plugin_runtime_info = () => call<T.PluginRuntimeInfo>("plugin_runtime_info");
export const plugin_logs = () => call<string[]>("plugin_logs");
export const install_plugin = (sourcePath: string) => call<T.InstalledPlugin>("install_plugin", { sourcePath });
export const set_plugin_enabled = (id: string, enabled: boolean) =>
  call<T.InstalledPlugin>("set_plugin_enabled", { id, enabled });
export const set_plugin_grant = (id: string, grant: T.PermissionGrant) =>
  call<T.InstalledPlugin>("set_plugin_grant", { request: { id, grant } });
export const uninstall_plugin = (id: string) => call<null>("uninstall_plugin", { id });
export const run_plugin_capability = (pluginId: string, capabilityId: string, input: string) =>
  call<T.RunOutcome>("run_plugin_capability", { pluginId, capabilityId, input });

// --- diagnostics and update ----------------------------------------------------------------------------
export const check_for_update = () => call<T.UpdateInfo>("check_for_update");
export const export_diagnostics = () => call<string>("export_diagnostics");
