/*
 * Lists the commands the desktop app can run, together with how each body runs. Each row pairs a
 * name with one function pointer placed in the slot that matches its mode, built by one of three
 * helpers. command_table hands out the whole array as a read-only span. Sync rows take the call
 * and answer at once. Pool rows read their arguments and return a blocking body for later. Handed
 * rows take a callback to answer through when their work ends.
 */
#include <desktop/commands/command_table.h>

#include <desktop/commands/agent_commands.h>
#include <desktop/commands/app_commands.h>
#include <desktop/commands/benchmark.h>
#include <desktop/commands/chat_search.h>
#include <desktop/commands/chat_turn_commands.h>
#include <desktop/commands/conversation_commands.h>
#include <desktop/commands/document_commands.h>
#include <desktop/commands/hardware_commands.h>
#include <desktop/commands/link_commands.h>
#include <desktop/commands/model_commands.h>
#include <desktop/commands/plugin_commands.h>
#include <desktop/commands/runtime_commands.h>
#include <desktop/commands/runtime_diagnostics.h>
#include <desktop/commands/runtime_plan_commands.h>
#include <desktop/commands/settings_commands.h>
#include <desktop/commands/support_commands.h>
#include <desktop/commands/transcript_commands.h>
#include <desktop/commands/voice_commands.h>

namespace quelvarn::desktop::commands {

namespace {

// Fills only the sync slot; the pool slot is null and the handed slot keeps its default.
// cancel_generation and list_running_answers are sync rows: they take the call and return their
// answer directly.
constexpr CommandEntry sync(std::string_view name, SyncCommand command) {
    return {name, CommandRuns::Sync, command, nullptr};
}

// Fills only the pool slot. Pool bodies such as search_conversations, edit_message,
// regenerate_answer and run_benchmark read their arguments first and return a BlockingBody that
// later receives the app state and the desktop app, so a bad argument fails before any body
// exists.
constexpr CommandEntry pool(std::string_view name, PoolCommand command) {
    return {name, CommandRuns::Pool, nullptr, command};
}

// Fills only the fifth slot, leaving both others null. send_message_command is the handed row in
// the table: it receives the call and an AnswerLater, returns an empty success at once, and
// answers through the callback when chat_turns reports the outcome.
constexpr CommandEntry handed(std::string_view name, HandedCommand command) {
    return {name, CommandRuns::Handed, nullptr, nullptr, command};
}

// One row per command whose body exists; each subsystem adds its rows here as it lands, with the
// sync or pool choice of the command list. send_message is handed: its turn runs on the chat's own
// threads, off the main thread like a pool body, without waiting for a pool thread first.
constexpr CommandEntry kCommands[] = {
    sync("app_info", app_info_command),
    sync("report_interface_error", report_interface_error_command),
    sync("third_party_notices", third_party_notices_command),
    sync("get_settings", get_settings_command),
    sync("save_settings", save_settings_command),
    sync("set_chat_thinking", set_chat_thinking_command),
    sync("get_hardware", get_hardware_command),
    pool("get_hardware_report", get_hardware_report_command),
    pool("get_model_recommendations", get_model_recommendations_command),
    pool("start_runtime", start_runtime_command),
    pool("stop_runtime", stop_runtime_command),
    sync("get_runtime_status", get_runtime_status_command),
    sync("get_runtime_diagnostics", get_runtime_diagnostics_command),
    pool("restart_runtime", restart_runtime_command),
    pool("recheck_runtime", recheck_runtime_command),
    pool("plan_model_load", plan_model_load_command),
    sync("plan_model_switch", plan_model_switch_command),
    pool("switch_model", switch_model_command),
    sync("list_conversations", list_conversations_command),
    sync("create_conversation", create_conversation_command),
    sync("rename_conversation", rename_conversation_command),
    sync("delete_conversation", delete_conversation_command),
    sync("set_conversation_model", set_conversation_model_command),
    sync("list_messages", list_messages_command),
    sync("delete_message", delete_message_command),
    pool("search_conversations", search_conversations_command),
    sync("list_running_answers", list_running_answers_command),
    sync("cancel_generation", cancel_generation_command),
    handed("send_message", send_message_command),
    pool("edit_message", edit_message_command),
    pool("regenerate_answer", regenerate_answer_command),
    pool("export_conversation", export_conversation_command),
    pool("import_conversation", import_conversation_command),
    sync("save_text_file", save_text_file_command),
    pool("run_benchmark", run_benchmark_command),
    sync("list_models", list_models_command),
    sync("list_installed_models", list_installed_models_command),
    pool("verify_model", verify_model_command),
    pool("delete_model", delete_model_command),
    sync("select_model", select_model_command),
    sync("download_model", download_model_command),
    sync("cancel_download", cancel_download_command),
    sync("get_partial_download", get_partial_download_command),
    sync("discard_partial_download", discard_partial_download_command),
    pool("inspect_gguf_file", inspect_gguf_file_command),
    pool("import_gguf_model", import_gguf_model_command),
    sync("cancel_import", cancel_import_command),
    sync("list_plugins", list_plugins_command),
    sync("plugin_runtime_info", plugin_runtime_info_command),
    sync("plugin_logs", plugin_logs_command),
    sync("set_plugin_enabled", set_plugin_enabled_command),
    sync("set_plugin_grant", set_plugin_grant_command),
    pool("install_plugin", install_plugin_command),
    pool("uninstall_plugin", uninstall_plugin_command),
    pool("run_plugin_capability", run_plugin_capability_command),
    sync("agent_grants", agent_grants_command),
    pool("agent_add_folder", agent_add_folder_command),
    sync("agent_remove_folder", agent_remove_folder_command),
    sync("agent_set_folder_enabled", agent_set_folder_enabled_command),
    sync("agent_stop", agent_stop_command),
    pool("agent_preview", agent_preview_command),
    pool("agent_ask", agent_ask_command),
    pool("open_document", open_document_command),
    pool("list_documents", list_documents_command),
    pool("close_document", close_document_command),
    pool("plan_document_task", plan_document_task_command),
    pool("run_document_task", run_document_task_command),
    sync("cancel_document_task", cancel_document_task_command),
    pool("export_diagnostics", export_diagnostics_command),
    pool("check_for_update", check_for_update_command),
    pool("inspect_model_link", inspect_model_link_command),
    pool("download_model_link", download_model_link_command),
    sync("voice_status", voice_status_command),
    sync("speech_models", speech_models_command),
    sync("select_speech_model", select_speech_model_command),
    pool("recommend_speech_model", recommend_speech_model_command),
    sync("start_voice_recording", start_voice_recording_command),
    pool("stop_voice_recording", stop_voice_recording_command),
    sync("cancel_voice_recording", cancel_voice_recording_command),
    sync("voice_level", voice_level_command),
    sync("download_speech_model", download_speech_model_command),
    sync("cancel_speech_model_download", cancel_speech_model_download_command),
    pool("delete_speech_model", delete_speech_model_command),
};

} // namespace

// Returns a view over the static array, valid for the whole run, with rows in the order written
// above; nothing is copied or allocated.
std::span<CommandEntry const> command_table() {
    return kCommands;
}

} // namespace quelvarn::desktop::commands
