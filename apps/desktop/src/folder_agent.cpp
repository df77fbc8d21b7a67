/*
 * Adapts document reading and the local inference runtime to the interfaces the folder agent uses.
 * restore_folder_agent builds a new agent and reloads its granted folders from the database; a
 * failure is only logged. DocumentTextReader recognises PDFs, has their pages extracted by a
 * separate worker and normalises each page, and reads other documents' text directly.
 * RuntimeAnswerModel wraps an InferenceRuntime: it turns an answer request into a generation
 * request, passes token and reasoning events on as answer pieces, and counts tokens with the
 * runtime's counter or an estimate.
 */
#include <desktop/folder_agent.h>

#include <variant>

#include <core/log.h>
#include <documents/document_text.h>
#include <documents/pdf_worker.h>
#include <documents/task_execution.h>
#include <hardware/hardware_meter.h>
#include <llama/generation_options.h>
#include <llama/runtime_records.h>

#include "log_targets.h"

namespace quelvarn::desktop {

FolderAgent restore_folder_agent(storage::Database& database) {
    FolderAgent folder_agent;
    // A failed reload does not stop startup: the agent is still returned and only a warning is
    // written.
    if (auto reloaded = agent::reload_grants(*folder_agent.grants, database); !reloaded)
        core::log_warn(kDesktopLog, "could not restore the agent's granted folders",
                       {{"error", reloaded.error().display()}});
    return folder_agent;
}

bool DocumentTextReader::is_pdf(std::filesystem::path const& path) const {
    auto format = documents::detect_document_format(path);
    return format && *format == documents::DocumentFormat::Pdf;
}

core::Result<std::vector<std::string>> DocumentTextReader::pdf_pages(int fd, std::filesystem::path const& path,
                                                                     std::uint64_t size_bytes,
                                                                     std::uint64_t characters) {
    auto const name = documents::document_name(path);
    // The size check runs before the worker is started, so an oversized document fails without
    // spawning a process.
    TRY_VOID(documents::check_document_size(size_bytes, name));
    auto result = documents::run_pdf_worker(fd, documents::PdfMode::Pages, characters);
    // The worker result is a variant; its failure alternative becomes an error message that names
    // the document.
    if (auto const* failure = std::get_if<documents::PdfFailure>(&result))
        return core::fail(documents::pdf_failure_message(*failure, name));
    // Otherwise the variant holds one string per page, and each page is normalised in place before
    // it is returned.
    auto pages = std::get<std::vector<std::string>>(std::move(result));
    for (auto& page : pages)
        page = documents::normalise_document_text(page);
    return pages;
}

core::Result<std::string> DocumentTextReader::document_text(int fd, std::filesystem::path const& path) {
    auto document = TRY(documents::read_document(fd, path));
    return std::move(document.text);
}

RuntimeAnswerModel::RuntimeAnswerModel(llama::InferenceRuntime& runtime)
    : m_runtime(runtime)
    , m_count(documents::runtime_token_counter(runtime)) {}

core::Status RuntimeAnswerModel::ensure_model_loaded() {
    TRY(m_runtime.ensure_model_loaded());
    return {};
}

std::optional<std::string> RuntimeAnswerModel::active_model_id() {
    return m_runtime.busy_model();
}

core::Status RuntimeAnswerModel::generate(agent::AnswerRequest const& request, agent::AnswerPieceSink const& on_piece) {
    llama::GenerationRequest generation;
    generation.request_id = request.request_id;
    generation.model_id = request.model_id;
    generation.messages = {request.message};
    generation.options.temperature = request.options.temperature;
    generation.options.top_p = request.options.top_p;
    generation.options.repeat_penalty = request.options.repeat_penalty;
    generation.options.max_tokens = request.options.max_tokens;
    // Only these four sampling values come from the request; every other option keeps its default
    // before the set is clamped.
    generation.options = llama::clamp_generation_options(std::move(generation.options));
    // Events that are neither Token nor Reasoning, for example status events, are not passed to
    // on_piece.
    TRY(m_runtime.generate(std::move(generation), [&on_piece](llama::GenerationEvent const& event) {
        if (auto const* token = std::get_if<llama::generation_event::Token>(&event.body))
            on_piece({agent::AnswerPiece::Kind::Answer, token->text});
        else if (auto const* reasoning = std::get_if<llama::generation_event::Reasoning>(&event.body))
            on_piece({agent::AnswerPiece::Kind::Reasoning, reasoning->text});
    }));
    return {};
}

std::optional<std::uint32_t> RuntimeAnswerModel::context_length() {
    auto context = documents::require_context_length(m_runtime.runtime_status());
    // Turns the runtime's context result into an optional, so an unknown context length is
    // reported as nullopt rather than as an error.
    return context ? std::optional<std::uint32_t>(*context) : std::nullopt;
}

std::uint32_t RuntimeAnswerModel::count_tokens(std::string_view text) {
    // When the runtime's counter gives no count, estimate_tokens is used instead, so a caller
    // always gets a number.
    if (auto counted = m_count(text))
        return *counted;
    return documents::estimate_tokens(text);
}

// The hardware meter may not report total memory, in which case this is nullopt.
std::optional<std::uint64_t> measured_total_memory() {
    return hardware::measure_hardware().total_memory_bytes;
}

} // namespace quelvarn::desktop
