#pragma once
// The folder agent as the program runs it: its shared state (the granted folders, the stop flag and
// the busy flag), and what the agent module needs from its neighbours, which it may not link: the
// documents module's readers and the inference runtime's generation.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <agent/answer_model.h>
#include <agent/document_reader.h>
#include <agent/grants.h>
#include <agent/question_run.h>
#include <documents/task_plan.h>
#include <llama/runtime.h>
#include <storage/database.h>

namespace quelvarn::desktop {

// The window's agent, for the whole run; each member is shared by reference count with the runs
// and searches that use it. Any thread.
struct FolderAgent {
    std::shared_ptr<agent::GrantRegistry> grants = agent::new_grant_registry();
    std::shared_ptr<agent::StopFlag> stop = std::make_shared<agent::StopFlag>();
    std::shared_ptr<agent::BusyFlag> busy = std::make_shared<agent::BusyFlag>();
};

// A new agent with the stored grants loaded; a storage failure leaves it without grants and is only
// a warning. Blocks on the database.
FolderAgent restore_folder_agent(storage::Database& database);

// Document text through the documents module, always from the descriptor the jail checked: plain
// text and Word read from it, a PDF's worker child reads the same open file. Stateless; any thread;
// a PDF read blocks while its worker runs.
class DocumentTextReader final : public agent::DocumentReader {
public:
    bool is_pdf(std::filesystem::path const& path) const override;
    core::Result<std::vector<std::string>> pdf_pages(int fd, std::filesystem::path const& path,
                                                     std::uint64_t size_bytes, std::uint64_t characters) override;
    core::Result<std::string> document_text(int fd, std::filesystem::path const& path) override;
};

// The loaded model of the inference runtime as the agent asks it: its server counts tokens, and once it
// cannot (a server without the endpoint) they are estimated. The runtime must outlive it; any thread;
// the calls block on loads, generations and counts.
class RuntimeAnswerModel final : public agent::AnswerModel {
public:
    explicit RuntimeAnswerModel(llama::InferenceRuntime& runtime);

    core::Status ensure_model_loaded() override;
    std::optional<std::string> active_model_id() override;
    core::Status generate(agent::AnswerRequest const& request, agent::AnswerPieceSink const& on_piece) override;
    std::optional<std::uint32_t> context_length() override;
    std::uint32_t count_tokens(std::string_view text) override;

private:
    llama::InferenceRuntime& m_runtime;
    documents::TokenCounter m_count;
};

// The machine's total memory now, for the question run's limits.
std::optional<std::uint64_t> measured_total_memory();

} // namespace quelvarn::desktop
