/*
 * Checks the parsers that turn the JSON arguments a page sends into typed shell requests.
 * Well-formed dialog, message and unlisten arguments come back with their fields and with defaults
 * where fields are left out, and each malformed set is refused as InvalidInput. The refusal table
 * wraps every parser so that parsers returning different types fit into one list.
 */
#include <gtest/gtest.h>

#include <test_support/temp_dir.h>

#include "shell_requests.h"

namespace quelvarn::platform {
namespace {

using nlohmann::json;

TEST(ShellRequests, ReadsTheDialogArgumentsThePageSends) {
    auto open = parse_open_dialog(json::parse(R"({"title":"Pick","multiple":true,"directory":false,
        "filters":[{"name":"Models","extensions":["gguf","GGUF"]}]})"));
    ASSERT_TRUE(is_ok(open));
    EXPECT_EQ(open->title, "Pick");
    EXPECT_TRUE(open->multiple);
    ASSERT_EQ(open->filters.size(), 1u);
    // Extensions are kept exactly as sent; differing case is not merged.
    EXPECT_EQ(open->filters[0].extensions, (std::vector<std::string>{"gguf", "GGUF"}));

    auto save = parse_save_dialog(json::parse(R"({"title":"Save","defaultPath":"chat.md","filters":[]})"));
    ASSERT_TRUE(is_ok(save));
    EXPECT_EQ(save->default_path, "chat.md");

    auto message = parse_message_dialog(
        json::parse(R"({"message":"Open?","title":"Link","kind":"warning","okLabel":"Open","cancelLabel":"Cancel"})"));
    ASSERT_TRUE(is_ok(message));
    EXPECT_EQ(message->kind, MessageKind::Warning);
    EXPECT_EQ(message->ok_label, "Open");
    EXPECT_EQ(message->cancel_label, "Cancel");

    auto plain = parse_message_dialog(json::parse(R"({"message":"Done"})"));
    ASSERT_TRUE(is_ok(plain));
    // A missing okLabel defaults to OK, while a missing cancelLabel stays empty.
    EXPECT_EQ(plain->ok_label, "OK");
    EXPECT_FALSE(plain->cancel_label);

    auto unlisten = parse_unlisten(json::parse(R"({"event":"ai://chat","id":3})"));
    ASSERT_TRUE(is_ok(unlisten));
    EXPECT_EQ(unlisten->id, 3u);
}

TEST(ShellRequests, RefusesBadArguments) {
    struct Case {
        std::string_view what;
        std::function<core::Status(json const&)> parse;
        std::string_view args;
    };
    // Reduces any parser's result to success or its error, so that one Case type can hold every
    // parser.
    auto status = [](auto parse) {
        return [parse](json const& args) -> core::Status {
            auto result = parse(args);
            if (!result)
                return core::fail(result.error());
            return {};
        };
    };
    Case const cases[] = {
        {"open: multiple not a flag", status(parse_open_dialog), R"({"multiple":"yes"})"},
        {"open: filters not a list", status(parse_open_dialog), R"({"filters":{}})"},
        {"open: filter without extensions", status(parse_open_dialog), R"({"filters":[{"name":"x"}]})"},
        {"open: empty extension", status(parse_open_dialog), R"({"filters":[{"name":"x","extensions":[""]}]})"},
        {"save: path not a text", status(parse_save_dialog), R"({"defaultPath":3})"},
        {"message: no message", status(parse_message_dialog), R"({"title":"t"})"},
        {"message: unknown kind", status(parse_message_dialog), R"({"message":"m","kind":"question"})"},
        {"message: empty label", status(parse_message_dialog), R"({"message":"m","cancelLabel":""})"},
        {"open_url: no url", status(parse_open_url), R"({})"},
        {"listen: empty event", status(parse_listen), R"({"event":""})"},
        {"unlisten: negative id", status(parse_unlisten), R"({"event":"e","id":-1})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = c.parse(json::parse(c.args));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, core::ErrorKind::InvalidInput);
    }
}

} // namespace
} // namespace quelvarn::platform
