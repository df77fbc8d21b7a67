/*
 * Tests how a CoreError turns into the short code the interface receives, the kind prefix that
 * display() adds, and the JSON built from a command error. That JSON has code and message first,
 * and a fields object only when fields exist.
 */
#include <core/error.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quelvarn::core;

TEST(InterfaceErrorCode, Table) {
    struct Case {
        CoreError error;
        std::string_view code;
    };
    // Disk-full wording in any kind and any letter case, such as "database or disk is full" or
    // "DISK QUOTA EXCEEDED", maps to disk_full. "(os error 28)" matches, but "(os error 280)" does
    // not, so the number must end there. Text carrying os error 39 or 112 is disk_full. Yet
    // core_error_from_io(ENOTEMPTY) and core_error_from_io(EHOSTDOWN), which are 39 and 112 on
    // Linux, give io. So an error built from an errno is not judged by the number in its text
    // alone. Io text about reaching or downloading gives network, while runtime stays runtime
    // whatever its words.
    Case const cases[] = {
        {CoreError::storage("database or disk is full"), "disk_full"},
        {core_error_from_io(ENOSPC), "disk_full"},
        {core_error_from_io(EDQUOT), "disk_full"},
        {CoreError::io("cannot reach the hub: timed out"), "network"},
        {CoreError::io("the download ended unexpectedly"), "network"},
        // An unreachable server is a network failure whatever its words.
        {CoreError::unreachable("could not reach updates.example: Connection refused"), "network"},
        {CoreError::unreachable("Hugging Face could not be reached: timed out"), "network"},
        {CoreError::unreachable("no space left on device"), "disk_full"},
        {core_error_from_io(EACCES), "io"},
        {CoreError::runtime("the connection stalled"), "runtime"},
        {CoreError::runtime("cannot reach the server"), "runtime"},
        {CoreError::invalid_input("DISK QUOTA EXCEEDED somewhere"), "disk_full"},
        {CoreError::io("Something (os error 280)"), "io"},
        {CoreError::io("Something (os error 28) and more"), "disk_full"},
        // Texts from another system keep their disk-full meaning.
        {CoreError::storage("There is not enough space on the disk. (os error 112)"), "disk_full"},
        {CoreError::io("remote: some failure (os error 39)"), "disk_full"},
        // A Linux errno 39 or 112 is not disk-full.
        {core_error_from_io(ENOTEMPTY), "io"},
        {core_error_from_io(EHOSTDOWN), "io"},
        {CoreError::not_found("model x"), "not_found"},
        {CoreError::permission_denied("x"), "permission_denied"},
        {CoreError::unsupported("x"), "unsupported"},
        {CoreError::insufficient_memory("x"), "insufficient_memory"},
        {CoreError::plugin("x"), "plugin"},
        // Cases the page words on their own keep their kind's prefix but get their own code.
        {CoreError{ErrorKind::InvalidInput, "model checksum mismatch", ErrorCase::DamagedModel}, "model_damaged"},
        {CoreError{ErrorKind::Plugin, "plugin call run failed: timeout", ErrorCase::PluginTimeLimit},
         "plugin.time_limit"},
        {CoreError{ErrorKind::Plugin, "plugin call run failed: oom", ErrorCase::PluginMemoryLimit},
         "plugin.memory_limit"},
        {CoreError{ErrorKind::Plugin, "plugin call run failed: status 7", ErrorCase::PluginExitStatus},
         "plugin.exit_status"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error.text);
        EXPECT_EQ(interface_error_code(c.error), c.code);
    }
}

// display() puts the kind's prefix before the text. An empty text still keeps the prefix and the
// ": ".
TEST(CoreErrorDisplay, PrefixesTheKind) {
    EXPECT_EQ(CoreError::storage("database or disk is full").display(), "storage error: database or disk is full");
    EXPECT_EQ(CoreError::insufficient_memory("x").display(), "not enough memory: x");
    EXPECT_EQ(CoreError::storage("").display(), "storage error: ");
    // Errno errors carry the system message followed by "(os error N)".
    EXPECT_EQ(core_error_from_io(ENOENT).text, "No such file or directory (os error 2)");
}

TEST(CommandError, JsonKeepsBothMembersInOrder) {
    // command_error_from takes its code from interface_error_code and uses display() as the
    // message.
    auto error = command_error_from(CoreError::storage("database or disk is full"));
    EXPECT_EQ(error.code, "disk_full");
    EXPECT_EQ(command_error_json(error).dump(),
              R"({"code":"disk_full","message":"storage error: database or disk is full"})");
    // With no fields, the "fields" member is left out entirely.
    EXPECT_EQ(command_error_json(CommandError{"x", ""}).dump(), R"({"code":"x","message":""})");
}

TEST(CommandError, FieldsFollowTheMessageWhenThereAreAny) {
    // A second with() on "reason" replaces its value but keeps its first position, so "reason"
    // comes out first with "no_address". with_fields appends an integer field. An unreachable
    // error displays with the "io error:" prefix.
    auto error = CoreError::unreachable("cannot reach https://hub.example/m: Could not resolve host: hub.example")
                     .with("reason", "status")
                     .with("host", "hub.example")
                     .with("reason", "no_address")
                     .with_fields({{"seconds", std::int64_t{30}}});
    EXPECT_EQ(command_error_json(command_error_from(error)).dump(),
              R"({"code":"network","message":"io error: cannot reach https://hub.example/m: Could not resolve host: )"
              R"(hub.example","fields":{"reason":"no_address","host":"hub.example","seconds":30}})");
    EXPECT_EQ(error_fields_json({}).dump(), "{}");
}
