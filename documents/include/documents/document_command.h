#pragma once
// The command line's `document read|summarize|ask|translate <path> [words…]`: the file is read for
// this one command, a task runs on the loaded model with pass progress on standard error, and the
// answer comes back as one text with the task's facts above it. Runs on the caller's thread and
// blocks it for the whole task.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <documents/document_text.h>
#include <documents/task_execution.h>
#include <llama/runtime.h>
#include <storage/settings.h>
#include <storage/settings_store.h>

namespace quelvarn::documents {

// What the command needs of the program around it.
struct DocumentCommandServices {
    std::function<llama::RuntimeStatus()> runtime_status;
    std::function<core::Result<storage::Language>()> interface_language; // from the stored settings
    TaskModel model;
    std::function<void(std::string_view)> write_progress; // standard error, flushed
};

// The real services: this runtime, these settings, progress on standard error. Both
// must outlive the services.
DocumentCommandServices document_command_services(llama::InferenceRuntime& runtime,
                                                  storage::SettingsStore const& settings);

// `args` are the positional arguments after the word `document`: the subcommand word, the path, and
// for ask and translate the words of the question or language.
[[nodiscard]] core::Result<std::string> run_document_command(std::vector<std::string> const& args,
                                                             DocumentCommandServices const& services);

// "--- {name} ---\nformat: …" with the first 400 characters of the text. The name (and the word of a
// task report) comes from a path: its control characters are escaped so that it stays on its line.
std::string document_read_report(std::string_view name, DocumentPreview const& preview);

struct DocumentTaskReport {
    std::string name;
    std::string word; // the subcommand as typed
    double seconds = 0;
};
// The chunks and the passes sent are the outcome's: a pass the model refused splits its chunk.
std::string document_task_report(DocumentTaskReport const& report, DocumentTaskOutcome const& outcome);

// "pass {} of {}\n"
std::string pass_progress_line(std::size_t index, std::size_t total);

} // namespace quelvarn::documents
