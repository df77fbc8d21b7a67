/*
 * Tests the bridge protocol helpers: which addresses count as the app's own origin, parsing a page
 * request into id, command and arguments, the reply envelope for success and both kinds of
 * failure, and the script that delivers an event to the page.
 */
#include <gtest/gtest.h>

#include <platform_window/app_context.h>
#include <test_support/temp_dir.h>

#include "bridge_protocol.h"

namespace quelvarn::platform {
namespace {

TEST(AppAddress, OnlyTheAppsOwnOriginIsLocal) {
    struct Case {
        std::string_view address;
        bool local;
    };
    // Only the quelvarn scheme with the host exactly localhost counts; a path, query or fragment
    // is allowed, but a port, a longer host or any other scheme is not.
    Case const cases[] = {
        {"quelvarn://localhost/", true},
        {"quelvarn://localhost", true},
        {"quelvarn://localhost/no/such/path?x=1#top", true},
        {"quelvarn://localhost.example.com/", false},
        {"quelvarn://localhost:8080/", false},
        {"quelvarn://otherhost/", false},
        {"https://localhost/", false},
        {"about:blank", false},
        {"file:///index.html", false},
        {"", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_app_address(c.address), c.local);
    }
}

TEST(BridgeRequest, ReadsTheMessage) {
    auto request = parse_bridge_request(R"({"id":7,"command":"app_info","args":{"a":1}})");
    ASSERT_TRUE(is_ok(request));
    EXPECT_EQ(request->id, 7);
    EXPECT_EQ(request->command, "app_info");
    EXPECT_EQ(request->args, nlohmann::json({{"a", 1}}));

    // Missing and null args both become an empty object.
    for (auto text : {R"({"id":1,"command":"x"})", R"({"id":1,"command":"x","args":null})"}) {
        auto without_args = parse_bridge_request(text);
        ASSERT_TRUE(is_ok(without_args));
        EXPECT_TRUE(without_args->args.is_object() && without_args->args.empty()) << text;
    }
}

TEST(BridgeRequest, RefusesMalformedMessages) {
    // Refused: not an object, no id, an id that is not an integer, an empty or non-string command,
    // array args, and a repeated id key.
    for (auto text : {
             "",
             "[]",
             R"({"command":"x"})",
             R"({"id":1.5,"command":"x"})",
             R"({"id":1,"command":""})",
             R"({"id":1,"command":5})",
             R"({"id":1,"command":"x","args":[1]})",
             R"({"id":1,"id":2,"command":"x"})",
         }) {
        SCOPED_TRACE(text);
        auto request = parse_bridge_request(text);
        ASSERT_FALSE(request.has_value());
        EXPECT_EQ(request.error().kind, core::ErrorKind::InvalidInput);
    }
}

TEST(BridgeReply, EnvelopeCarriesEitherFailureShape) {
    EXPECT_EQ(reply_envelope({true, {{"name", "Quelvarn"}}}), R"({"ok":true,"value":{"name":"Quelvarn"}})");
    EXPECT_EQ(reply_envelope({true, nullptr}), R"({"ok":true,"value":null})");
    EXPECT_EQ(reply_envelope({false, {{"code", "io"}, {"message", "io error: x"}}}),
              R"({"ok":false,"error":{"code":"io","message":"io error: x"}})");
    // framework_failure gives a plain string error, while a command's own failure is an object
    // with code and message.
    EXPECT_EQ(reply_envelope(framework_failure("unknown command x")), R"({"ok":false,"error":"unknown command x"})");
}

TEST(BridgeEmit, EventTextCannotEscapeTheCall) {
    // The quotes in the event name come out escaped and the payload stays inside the JSON
    // argument, so neither can end the call; the expected text shows U+2028 left raw.
    auto script = emit_script("a\");alert(1);(\"", {{"text", "</script>\u2028"}});
    EXPECT_EQ(script, "window.__QUELVARN_BRIDGE__ && window.__QUELVARN_BRIDGE__.__emit("
                      R"("a\");alert(1);(\"",{"text":"</script>)"
                      "\u2028\"});");
    // Invalid UTF-8 in a payload is replaced rather than thrown.
    EXPECT_NO_THROW(emit_script("e", std::string("\xff")));
}

} // namespace
} // namespace quelvarn::platform
