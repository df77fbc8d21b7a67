/*
 * Maps each top-level command word to its family handler and looks words up in that table. The
 * table is built once, on first use, and every later lookup shares it. A word with no entry gives
 * a null pointer rather than an error.
 */
#include <desktop/cli/run_cli.h>

#include <map>

#include <desktop/cli/agent_family.h>
#include <desktop/cli/chat_family.h>
#include <desktop/cli/document_family.h>
#include <desktop/cli/hardware_family.h>
#include <desktop/cli/model_family.h>
#include <desktop/cli/plugin_family.h>
#include <desktop/cli/runtime_family.h>
#include <desktop/cli/support_family.h>
#include <desktop/cli/voice_family.h>

namespace quelvarn::desktop::cli {

namespace {

// std::less<> allows find to take a string_view directly, without building a std::string for each
// lookup.
std::map<std::string, CliHandler, std::less<>> const& family_table() {
    static auto const table = [] {
        std::map<std::string, CliHandler, std::less<>> handlers = {
            {"runtime", cli_runtime}, {"hardware", cli_hardware},
            {"chat", cli_chat},       {"document", cli_document},
            {"model", cli_model},     {"plugin", cli_plugin},
            {"agent", cli_agent},     {"diagnostics", cli_diagnostics},
            {"update", cli_update},   {"voice", cli_voice},
        };
        return handlers;
    }();
    return table;
}

} // namespace

CliHandler const* find_family(std::string_view command_word) {
    auto const& table = family_table();
    auto found = table.find(command_word);
    // The returned pointer points into the static map, so it stays valid for the rest of the
    // program.
    return found == table.end() ? nullptr : &found->second;
}

} // namespace quelvarn::desktop::cli
