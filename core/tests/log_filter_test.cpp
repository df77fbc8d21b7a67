/*
 * Checks the logging module by tables and single cases: which level and target pairs pass a filter
 * built from an optional directive string, how a record's message and fields render as one body
 * line with control characters escaped, and that a capture collects records whatever the filter
 * says. Filter cases hold the directive value, the level and target asked about, and the expected
 * answer.
 */
#include <core/log.h>

#include <gtest/gtest.h>

using namespace quelvarn::core;

// The rows show a longer target prefix beating a shorter one in either order, with
// "quelvarn_llama=error" overriding "quelvarn=info", and a prefix matching without a "::"
// boundary, since "quelvarn" covers "quelvarn_desktop". Under "quelvarn=debug" an unlisted target
// still lets Error through but not Warn.
TEST(LogFilter, Table) {
    struct Case {
        std::optional<std::string_view> value;
        LogLevel level;
        std::string_view target;
        bool enabled;
    };
    Case const cases[] = {
        {std::nullopt, LogLevel::Info, "quelvarn_desktop", true},
        {std::nullopt, LogLevel::Debug, "quelvarn_desktop", false},
        {std::nullopt, LogLevel::Info, "hyper::client", false},
        {std::nullopt, LogLevel::Warn, "hyper::client", true},
        {"quelvarn=debug", LogLevel::Debug, "quelvarn_desktop::state", true},
        {"quelvarn=debug", LogLevel::Warn, "other", false},
        {"quelvarn=debug", LogLevel::Error, "other", true},
        {"warn,quelvarn=info", LogLevel::Info, "quelvarn_llama::runtime", true},
        {"quelvarn=info,warn", LogLevel::Info, "quelvarn_llama::runtime", true},
        {"warn,quelvarn=info", LogLevel::Info, "other", false},
        {"quelvarn=info,quelvarn_llama=error", LogLevel::Info, "quelvarn_llama::runtime", false},
        {"quelvarn_llama=error,quelvarn=info", LogLevel::Info, "quelvarn_llama::runtime", false},
        {"quelvarn_llama=error,quelvarn=info", LogLevel::Info, "quelvarn_desktop", true},
        // An invalid directive falls back to the default.
        {"quelvarn=loud", LogLevel::Info, "quelvarn_desktop", true},
        {"quelvarn=loud", LogLevel::Debug, "quelvarn_desktop", false},
        {"=info", LogLevel::Warn, "other", true},
        // An empty value lets only errors through.
        {"", LogLevel::Error, "quelvarn_desktop", true},
        {"", LogLevel::Warn, "quelvarn_desktop", false},
        // The plug-in guest target is always off.
        {"trace", LogLevel::Error, "quelvarn_plugin_host::guest", false},
        {std::nullopt, LogLevel::Error, "quelvarn_plugin_host::guest", false},
        {"trace", LogLevel::Error, "quelvarn_plugin_host::session", true},
    };
    // Each row builds its own filter, so no directive leaks from one row into the next.
    for (auto const& c : cases) {
        // Names the failing row by its value and target, printing "<unset>" where the value is
        // nullopt.
        SCOPED_TRACE(std::string(c.value.value_or("<unset>")) + " " + std::string(c.target));
        EXPECT_EQ(build_log_filter(c.value).enabled(c.level, c.target), c.enabled);
    }
}

// The body is the target, a colon, the message, then space-separated name=value pairs. "/a b" is
// quoted because it holds a space, "/c" stays bare, and the integer and boolean print as 12 and
// true.
TEST(LogBody, FieldsAsNameValuePairs) {
    LogRecord record{LogLevel::Info,
                     "quelvarn_desktop::paths",
                     "moved model files",
                     {{"from", "/a b"}, {"to", "/c"}, {"pid", 12}, {"shown", true}}};
    EXPECT_EQ(format_log_body(record),
              R"(quelvarn_desktop::paths: moved model files from="/a b" to=/c pid=12 shown=true)");
}

TEST(LogBody, ControlCharactersFromOutsideCannotReachTheTerminal) {
    LogRecord record{LogLevel::Warn,
                     "quelvarn_test",
                     "cannot read \x1b]0;owned\x07 model\nforged line",
                     {{"path", "/m/\x1b[2J\"x\\y\".gguf"},
                      {"name", "tab\there"},
                      {"c1", "\xC2\x9B"
                             "31m"}}};
    EXPECT_EQ(format_log_body(record), R"(quelvarn_test: cannot read \u001b]0;owned\u0007 model\nforged line )"
                                       R"(path="/m/\u001b[2J\"x\\y\".gguf" name="tab\there" c1="\u009b31m")");
}

// A Debug record is kept even though the unset filter drops Debug for most targets, and the
// integer field 1 reads back as the text "1".
TEST(LogCapture, KeepsRecordsWhateverTheFilter) {
    LogCapture capture;
    log_debug("quelvarn_test", "hello", {{"n", 1}});
    auto record = capture.find("hello");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->level, LogLevel::Debug);
    ASSERT_NE(record->field("n"), nullptr);
    EXPECT_EQ(*record->field("n"), "1");
}

// The inner capture ends before "after" is logged, yet the outer one sees both records, so ending
// the inner capture neither clears nor detaches the outer one.
TEST(LogCapture, NestedCapturesShareOneBuffer) {
    LogCapture outer;
    {
        LogCapture inner;
        log_info("quelvarn_test", "inside");
    }
    log_info("quelvarn_test", "after");
    EXPECT_TRUE(outer.contains("inside"));
    EXPECT_TRUE(outer.contains("after"));
}
