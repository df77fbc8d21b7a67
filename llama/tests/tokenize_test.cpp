// Counting tokens through the server's /tokenize: what is asked, what its answers come to, and a
// server without the endpoint.

#include <llama/tokenize.h>

#include <gtest/gtest.h>

#include <core/json.h>
#include <test_support/temp_dir.h>

#include "local_server.h"

namespace quelvarn::llama {
namespace {

TEST(Tokenize, AsksForTheTextAsAChatPromptSeesIt) {
    core::Json asked;
    // The handler keeps the parsed request body so the test can compare exactly what count_tokens
    // sent. The answer lists three tokens, so the expected count is 3.
    LocalServer server("/tokenize", [&](httplib::Request const& request, httplib::Response& response) {
        asked = core::Json::parse(request.body);
        response.set_content(R"({"tokens":[1,15043,3186]})", "application/json");
    });
    auto counted = count_tokens(server.client(), "Hello <|im_end|> \u6570");
    ASSERT_TRUE(is_ok(counted));
    EXPECT_EQ(*counted, 3u);
    // The text goes out unchanged, with its chat end marker and a non-ASCII character. add_special
    // is false and parse_special is true.
    EXPECT_EQ(asked,
              (core::Json{{"content", "Hello <|im_end|> \u6570"}, {"add_special", false}, {"parse_special", true}}));
}

TEST(Tokenize, AnswersThatCountNothing) {
    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    // Each case gives a status, a body and the start of the expected error text. They cover a 404
    // with no body, a token list that is a string, a repeated "tokens" key and a 503 whose error
    // message is appended.
    Case const cases[] = {
        {404, "", "the backend answered with status 404"},
        {200, R"({"tokens":"1 2 3"})", "unreadable /tokenize response: no token list"},
        {200, R"({"tokens":[1],"tokens":[2]})", "unreadable /tokenize response: "},
        {503, R"({"error":{"message":"Loading model"}})", "the backend answered with status 503: Loading model"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        // A new server is made for each case because the handler reads the current case through
        // its reference capture.
        LocalServer server("/tokenize", [&](httplib::Request const&, httplib::Response& response) {
            response.status = c.status;
            response.set_content(c.body, "application/json");
        });
        auto counted = count_tokens(server.client(), "text");
        ASSERT_FALSE(counted.has_value());
        EXPECT_EQ(counted.error().kind, core::ErrorKind::Runtime);
        EXPECT_TRUE(counted.error().text.starts_with(c.want)) << counted.error().text;
    }
    // An empty token list is still a readable answer and counts zero.
    EXPECT_EQ(parse_token_count(R"({"tokens":[]})").value(), 0u);
}

} // namespace
} // namespace quelvarn::llama
