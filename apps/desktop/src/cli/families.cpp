#include <desktop/cli/run_cli.h>

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include <desktop/cli/agent_family.h>
#include <desktop/cli/chat_family.h>
#include <desktop/cli/document_family.h>
#include <desktop/cli/hardware_family.h>
#include <desktop/cli/help_text.h>
#include <desktop/cli/model_family.h>
#include <desktop/cli/plugin_family.h>
#include <desktop/cli/runtime_family.h>
#include <desktop/cli/voice_family.h>

namespace quelvarn::desktop::cli {

namespace {

// A family whose handler is not in this build yet still answers its help words and refuses an
// unknown subcommand word with its own text; a known word reports that the family is missing.
struct PendingFamily {
    std::string_view word;
    std::vector<std::string_view> help_words; // besides no subcommand at all
    std::vector<std::string_view> subcommands;
    std::string_view unknown_format; // empty: the family checks no subcommand word
};

core::CoreError not_built(std::string_view word) {
    return core::CoreError::unsupported(fmt::format("the {} commands are not available in this build yet", word));
}

core::Result<std::string> run_pending(PendingFamily const& family, std::vector<std::string> const& args) {
    if (family.unknown_format.empty())
        return core::fail(not_built(family.word));
    if (args.empty() || std::ranges::find(family.help_words, args.front()) != family.help_words.end())
        return help_text();
    if (std::ranges::find(family.subcommands, args.front()) == family.subcommands.end())
        return core::fail(usage_failure(fmt::format(fmt::runtime(family.unknown_format), args.front())));
    return core::fail(not_built(family.word));
}

std::vector<PendingFamily> const& pending_families() {
    static std::vector<PendingFamily> const families = {
        {"diagnostics", {}, {}, {}},
        {"update", {}, {}, {}},
    };
    return families;
}

std::map<std::string, CliHandler, std::less<>> const& family_table() {
    static auto const table = [] {
        std::map<std::string, CliHandler, std::less<>> handlers = {
            {"runtime", cli_runtime}, {"hardware", cli_hardware}, {"chat", cli_chat},   {"document", cli_document},
            {"model", cli_model},     {"plugin", cli_plugin},     {"agent", cli_agent}, {"voice", cli_voice},
        };
        for (auto const& family : pending_families())
            handlers.emplace(family.word, [&family](CliContext&, std::vector<std::string> const& args) {
                return run_pending(family, args);
            });
        return handlers;
    }();
    return table;
}

} // namespace

CliHandler const* find_family(std::string_view command_word) {
    auto const& table = family_table();
    auto found = table.find(command_word);
    return found == table.end() ? nullptr : &found->second;
}

} // namespace quelvarn::desktop::cli
