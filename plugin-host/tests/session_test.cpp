/*
 * Exercises the per-run session that sits between a module and the host bridge through
 * `call_host_function`, and the rule that turns a run's recorded host calls into its failure. Each
 * test builds a session for plug-in "tool" over a recording bridge, sometimes adjusts its state
 * (deadline, prior host calls, first failure) directly, then checks the reply's ok flag and bytes,
 * what the bridge received and what the session recorded. It pins the admission order,
 * log-argument parsing and cutting, storage key and quota rules, and a poisoned session lock.
 */
#include <plugin_host/session.h>

#include <gtest/gtest.h>

#include <plugin_host/run.h>

#include "plugin_fixture.h"

using namespace quelvarn;
using namespace quelvarn::plugin_host;
using core::CoreError;
using plugins::Permission;

namespace {

struct SessionFixture : ::testing::Test {
    // Permissions default to StorageLocal alone, and limits to PluginLimits defaults, so every
    // test sees the stock budget, deadline and storage quota.
    SharedSession session(std::vector<Permission> granted = {Permission::StorageLocal}) {
        return new_plugin_session("tool", {std::move(granted), {}, {}}, bridge, PluginLimits{});
    }
    std::shared_ptr<RecordingHost> bridge = std::make_shared<RecordingHost>();
};

// Returns the session state so tests can set the deadline and history, or read what a call
// recorded.
PluginSession& state(SharedSession const& shared) {
    return *shared->lock_ignoring_poison();
}

} // namespace

using HostFunctionTest = SessionFixture;

TEST_F(HostFunctionTest, AdmissionChecksDeadlineThenBudgetThenPermission) {
    struct Case {
        std::string name;
        bool past_deadline;
        std::size_t calls_before;
        std::vector<Permission> granted;
        HostCallOutcome recorded;
        std::string failure;
    };
    // Every case targets quelvarn_storage_get; the first three each remove one condition to show
    // which refusal comes first.
    Case const cases[] = {
        {"deadline first",
         true,
         64,
         {},
         HostCallThrottled{},
         "permission_denied: permission denied: plugin tool ran past its 120 second limit"},
        {"then the budget",
         false,
         64,
         {},
         HostCallThrottled{},
         "permission_denied: permission denied: plugin tool exceeded its budget of 64 host calls"},
        {"then the permission",
         false,
         63,
         {},
         HostCallDenied{"StorageLocal"},
         "permission_denied: permission denied: plugin tool called quelvarn_storage_get without StorageLocal"},
        {"admitted", false, 63, {Permission::StorageLocal}, HostCallAllowed{}, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto shared = session(c.granted);
        auto& s = state(shared);
        if (c.past_deadline)
            s.deadline = std::chrono::steady_clock::now();
        // 63 prior calls leave room for exactly one more under the 64-call budget, and 64 leave
        // none.
        s.host_calls.assign(c.calls_before, {"quelvarn_log", HostCallAllowed{}});
        auto reply = call_host_function(shared, "quelvarn_storage_get", "k");
        EXPECT_EQ(reply.ok, c.failure.empty());
        if (!reply.ok) {
            EXPECT_EQ(reply.bytes, c.failure);
        }
        // Every call is recorded, refused or not, with the outcome that decided it.
        EXPECT_EQ(state(shared).host_calls.back().outcome, c.recorded);
    }
}

// Picks the run's error in priority order: a denied permission, then an exhausted budget, then the
// first host-call failure, and finally the engine's own failure.
TEST_F(HostFunctionTest, FailureChoicePrefersDeniedThenThrottledThenFirstFailure) {
    PluginSession s;
    s.plugin_id = "tool";
    auto call_failure = CoreError::plugin("plugin call run failed: trap");
    struct Case {
        std::vector<HostCall> calls;
        std::optional<std::string> first_failure;
        CoreError want;
    };
    Case const cases[] = {
        {{{"quelvarn_log", HostCallThrottled{}}, {"quelvarn_infer", HostCallDenied{"AiInference"}}},
         "invalid input: x",
         CoreError::permission_denied("plugin tool called quelvarn_infer without the required permission")},
        {{{"quelvarn_log", HostCallFailed{"storage"}}, {"quelvarn_infer", HostCallThrottled{}}},
         "storage error: x",
         CoreError::permission_denied("plugin tool exceeded its budget of 64 host calls at quelvarn_infer")},
        {{{"quelvarn_storage_set", HostCallFailed{"storage"}}},
         "storage error: x",
         CoreError::runtime("plugin tool could not run: storage error: x")},
        {{{"quelvarn_log", HostCallAllowed{}}}, std::nullopt, call_failure},
    };
    for (auto const& c : cases) {
        s.first_failure = c.first_failure;
        EXPECT_EQ(choose_run_failure(s, c.calls, call_failure), c.want);
    }
}

TEST_F(HostFunctionTest, LogLevelsAndTheMessageCut) {
    auto shared = session();
    struct Case {
        std::string argument;
        PluginLogLevel level;
        std::string message;
    };
    // Plain text logs at Info; a JSON object with a message uses it, and level is matched only in
    // lower case, so "WARN" stays Info; extra keys are ignored, and trailing text or a missing
    // message makes the whole argument the message.
    Case const cases[] = {
        {"plain word", PluginLogLevel::Info, "plain word"},
        {R"({"level":"WARN","message":"m"})", PluginLogLevel::Info, "m"},
        {R"({"level":"error","message":"m","extra":1})", PluginLogLevel::Error, "m"},
        {R"({"level":"debug","message":"m"} tail)", PluginLogLevel::Info, R"({"level":"debug","message":"m"} tail)"},
        {R"({"level":"debug"})", PluginLogLevel::Info, R"({"level":"debug"})"},
        {std::string(2500, 'e') + "\xc3\xa9", PluginLogLevel::Info, std::string(2000, 'e')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.argument);
        auto reply = call_host_function(shared, "quelvarn_log", c.argument);
        EXPECT_TRUE(reply.ok);
        // A successful log reply carries no bytes.
        EXPECT_TRUE(reply.bytes.empty());
        EXPECT_EQ(bridge->log_lines.back().level, c.level);
        EXPECT_EQ(bridge->log_lines.back().message, c.message);
    }
}

TEST_F(HostFunctionTest, StorageKeysValuesAndQuota) {
    // Keys of up to 128 bytes pass unchanged, and a leading space is allowed.
    EXPECT_EQ(check_storage_key(std::string(128, 'k')).value(), std::string(128, 'k'));
    EXPECT_EQ(check_storage_key(" k").value(), " k");
    // Empty, 129-byte and control-character keys are refused as InvalidInput.
    for (auto key : {std::string(), std::string(129, 'k'), std::string("a\tb"), std::string("a\xc2\x85")}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(check_storage_key(key).error().kind, core::ErrorKind::InvalidInput);
    }
    auto shared = session();
    auto set = [&](std::string const& key, std::size_t bytes) {
        return call_host_function(
            shared, "quelvarn_storage_set",
            core::dump_compact(core::OrderedJson{{"key", key}, {"value", std::string(bytes, 'v')}}));
    };
    auto const quota = PluginLimits{}.storage_quota_bytes;
    // The quota counts key and value bytes: 1 + 4128766 for "a" plus 1 + 65536 for "b" is exactly
    // 4194304.
    bridge->storage["a"] = std::string(quota - 1 - 65536 - 1, 'v');
    bridge->storage["b"] = std::string(65536, 'v');
    // At the quota exactly: replacing a pair with one of the same size succeeds, one byte more fails.
    EXPECT_TRUE(set("b", 65536).ok);
    // Adding key "c" with an empty value still adds one byte over the quota.
    auto full = set("c", 0);
    EXPECT_FALSE(full.ok);
    EXPECT_EQ(full.bytes, "invalid_input: invalid input: plugin storage is full (4194304 bytes allowed)");
    // A value over 65536 bytes fails the value limit before the quota is considered.
    EXPECT_EQ(set("b", 65537).bytes, "invalid_input: invalid input: stored value must be at most 65536 bytes");
    // With a bridge that cannot measure its storage, the quota is not applied and the write
    // succeeds.
    bridge->measurable = false;
    EXPECT_TRUE(set("c", 10).ok);
    auto bad_pair = call_host_function(shared, "quelvarn_storage_set", R"({"key":"k"})");
    EXPECT_TRUE(bad_pair.bytes.starts_with("invalid_input: storage pair: ")) << bad_pair.bytes;
    // A bad pair is not recorded; the quota failure is, with the first failure's text kept.
    auto& s = state(shared);
    // Four recorded calls: the two b writes and the two c writes; the malformed pair is left out.
    EXPECT_EQ(s.host_calls.size(), 4u);
    EXPECT_EQ(s.first_failure, "invalid input: plugin storage is full (4194304 bytes allowed)");
}

TEST_F(HostFunctionTest, PoisonedSessionRefusesEveryCall) {
    auto shared = session();
    // Leaving the lock's scope by an exception poisons the session lock.
    try {
        auto guard = shared->lock();
        throw std::runtime_error("holder ended abnormally");
    } catch (std::runtime_error const&) {
    }
    auto reply = call_host_function(shared, "quelvarn_log", "x");
    EXPECT_FALSE(reply.ok);
    // Once the lock is poisoned, every host call fails with this fixed text.
    EXPECT_EQ(reply.bytes, "session poisoned");
}
