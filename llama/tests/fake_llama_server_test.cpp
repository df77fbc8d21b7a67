// The scripted stand-in that later streaming tests rely on: keys, the default echo and a script.
#include <httplib.h>

#include <gtest/gtest.h>

#include <llama/server.h>
#include <test_support/temp_dir.h>

#include "test_programs.h"

namespace quelvarn::llama {
namespace {

using quelvarn::test::ScopedEnv;
using quelvarn::test::TempDir;

// Starts the fake server program through the real start path, with every capability accepted and a
// health poll every 20 ms. The model path is in the temporary directory and nothing here creates
// it. A failed start is recorded as a test failure before the result is dereferenced.
RunningServer start_fake(TempDir const& dir) {
    ServerStart start;
    start.program = {test::fake_server(), "llama.cpp 6110"};
    start.capabilities = BackendCapabilities::accept_everything();
    start.model_path = dir / "model.gguf";
    start.model_id = "fake";
    start.timings.health_interval = std::chrono::milliseconds(20);
    auto server = start_server(start);
    EXPECT_TRUE(is_ok(server));
    return std::move(*server);
}

// Sends the server's own access key as a bearer token unless with_key is false. The one-second
// read timeout is what ends a stalled stream in the script test.
httplib::Result post_chat(RunningServer const& server, std::string_view body, bool with_key = true) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(1, 0);
    httplib::Headers headers;
    if (with_key)
        headers.emplace("Authorization", "Bearer " + server.access_key());
    return client.Post("/v1/chat/completions", headers, std::string(body), "application/json");
}

// With the script variable unset the server uses its default answer. A request without the key
// gets 401. With thinking enabled the stream sends a reasoning piece before the reply's words,
// ends with stop, reports 4 completion tokens and closes with the [DONE] line.
TEST(FakeLlamaServer, EchoesWithThinkingAndChecksTheKey) {
    ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", nullptr);
    TempDir dir;
    auto server = start_fake(dir);
    auto refused = post_chat(server, "{}", false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    auto answer = post_chat(
        server,
        R"({"messages":[{"role":"user","content":"hi there"}],"chat_template_kwargs":{"enable_thinking":true}})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    auto const& body = answer->body;
    // The found positions prove the order: the reasoning comes before the first content piece, and
    // that comes before the last one.
    auto reasoning = body.find(R"("reasoning_content":"Thinking about it.")");
    auto first = body.find(R"("content":"You")");
    auto last = body.find(R"("content":" there")");
    ASSERT_NE(reasoning, std::string::npos) << body;
    EXPECT_LT(reasoning, first);
    EXPECT_LT(first, last);
    EXPECT_NE(body.find(R"("finish_reason":"stop")"), std::string::npos);
    EXPECT_NE(body.find(R"("completion_tokens":4)"), std::string::npos);
    EXPECT_TRUE(body.ends_with("data: [DONE]\n\n"));
}

// The script's chat entries answer successive requests in turn: a plain 503 body, a stream ending
// in an error event, one that stalls, and one that crashes the process. Each request is written as
// one line to the request log.
TEST(FakeLlamaServer, PlaysTheScriptedAnswersInTurn) {
    TempDir dir;
    auto log = dir / "requests.jsonl";
    auto text = R"({"request_log":")" + log.string() + R"(","chat":[
        {"status": 503, "body": "{\"error\":{\"message\":\"Loading model\"}}"},
        {"events": [{"content": "a"}, {"error": {"message": "boom"}}], "done": false},
        {"events": [{"content": "b"}, {"stall": true}]},
        {"events": [{"content": "c"}, {"crash": true}]}]})";
    ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", text.c_str());
    auto server = start_fake(dir);

    auto loading = post_chat(server, "{}");
    ASSERT_TRUE(loading);
    EXPECT_EQ(loading->status, 503);
    EXPECT_EQ(loading->body, R"({"error":{"message":"Loading model"}})");

    auto error = post_chat(server, "{}");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->body.ends_with("data: {\"error\":{\"message\":\"boom\"}}\n\n")) << error->body;

    auto stalled = post_chat(server, "{}"); // the client's 1 s read limit ends the stalled stream
    EXPECT_FALSE(stalled);

    (void)post_chat(server, "{}");
    EXPECT_TRUE(test::eventually([&] { return server_exit_status(server).has_value(); }, test::kPatience));
    EXPECT_EQ(server_exit_status(server), 1);
    auto logged = quelvarn::test::read_text_file(log);
    // Four lines, one for each of the four posts, including the stalled and the crashed one.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 4);
}

} // namespace
} // namespace quelvarn::llama
