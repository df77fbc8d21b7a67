/*
 * Tests InferenceRuntime, the object that starts, tracks, switches and unloads one llama-server
 * model at a time, against the fake server. Each test builds a RuntimeFixture; set_script sets the
 * fake server's behaviour through an environment variable before a start. RuntimeAccess reaches
 * into the runtime to force a state, poison or hold a lock, or shift the last-activity time. The
 * tests check the public status and error values that result, along with side effects such as
 * whether the server process is still alive. Tests that leave a model loaded release it at the
 * end, so no fake server outlives its test.
 */
#include <llama/runtime.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <core/log.h>
#include <fmt/format.h>
#include <llama/generation.h>
#include <llama/runtime_settings.h>
#include <models/checksum.h>
#include <platform/process_facts.h>
#include <test_support/digest.h>
#include <test_support/gguf_writer.h>

#include "runtime_fixture.h"

namespace quelvarn::llama {
namespace {

using test::RuntimeFixture;
using namespace std::chrono_literals;

// The fixture has no backend program, so the status says not configured even though a Dormant
// state was forced into the runtime.
TEST(RuntimeStatus, NotConfiguredWhateverTheStateHolds) {
    RuntimeFixture fixture(false);
    **test::RuntimeAccess::state(*fixture.runtime).lock() = model_state::Dormant{"m"};
    EXPECT_EQ(core::dump_compact(runtime_status_json(fixture.status())),
              R"({"state":"not_configured","reason":"runtime.backend_missing"})");
    auto refused = fixture.runtime->start_model("m", false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, core::ErrorKind::Unsupported);
}

TEST(RuntimeStatus, JsonForms) {
    // The fields follow the JSON order below: model id, backend, accelerator, context length, GPU
    // layers, threads, port, pid, load time, load milliseconds and thinking support.
    LoadedModel loaded{"m", "llama.cpp b1",           Accelerator::Cpu, 4096, 0, 4, 8080, 42, 1700000000,
                       250, ThinkingSupport::Optional};
    struct Case {
        RuntimeStatus status;
        std::string want;
    };
    // The "fields" object appears only when the failure's error carries fields, as the fifth case
    // shows.
    Case const cases[] = {
        {runtime_state::Idle{}, R"({"state":"idle"})"},
        {runtime_state::Dormant{"m"}, R"({"state":"dormant","model_id":"m"})"},
        {runtime_state::Loading{"m"}, R"({"state":"loading","model_id":"m"})"},
        {runtime_state::Failed{"runtime", "x"}, R"({"state":"failed","code":"runtime","message":"x"})"},
        {runtime_state::Failed{"runtime", "x", core::CoreError::runtime("x").with("reason", "exited")},
         R"({"state":"failed","code":"runtime","message":"x","fields":{"reason":"exited"}})"},
        {runtime_state::Ready{loaded},
         R"({"state":"ready","model_id":"m","backend":"llama.cpp b1","accelerator":"cpu","context_length":4096,)"
         R"("gpu_layers":0,"threads":4,"port":8080,"pid":42,"loaded_at":1700000000,"load_ms":250,"thinking":"optional"})"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(core::dump_compact(runtime_status_json(c.status)), c.want);
}

TEST(RuntimeStatus, BrokenHardwareLockFallsBackToTheDefaultProfile) {
    RuntimeFixture fixture;
    // The exception thrown while the guard is held leaves the hardware mutex poisoned; later reads
    // of the snapshot then fall back to a default profile instead of throwing.
    try {
        auto held = test::RuntimeAccess::hardware(*fixture.runtime).lock();
        throw 1;
    } catch (int) {
    }
    auto snapshot = fixture.runtime->hardware_snapshot();
    EXPECT_EQ(snapshot.measured_at, 0);
    EXPECT_FALSE(snapshot.total_memory_bytes);
    EXPECT_EQ(snapshot.accelerators, std::vector<Accelerator>{Accelerator::Cpu});
    // Storing a new snapshot into the poisoned mutex is skipped rather than clearing the poison,
    // and does not crash.
    fixture.runtime->store_hardware_snapshot(test::roomy_machine()); // skipped, no crash
}

TEST(ModelLoading, LoadsReportsAndNoticesAKilledServer) {
    RuntimeFixture fixture;
    // A template that tests enable_thinking marks thinking as optional, which the checks below
    // expect.
    fixture.install("m", "{% if enable_thinking %}<think>{% endif %}");
    auto loaded = fixture.runtime->start_model("m", false);
    ASSERT_TRUE(is_ok(loaded));
    EXPECT_EQ(loaded->model_id, "m");
    EXPECT_EQ(loaded->backend, "llama.cpp b6110-fake");
    // The header declares 8192, yet the loaded context is 4096.
    EXPECT_EQ(loaded->context_length, 4096u);
    EXPECT_EQ(loaded->thinking, ThinkingSupport::Optional);
    EXPECT_EQ(fixture.status(), RuntimeStatus(runtime_state::Ready{*loaded}));
    EXPECT_TRUE(fixture.runtime->backend_resident_bytes().has_value());
    // Starting the model that is ready answers it without a new server.
    auto again = fixture.runtime->start_model("m", false);
    ASSERT_TRUE(is_ok(again));
    EXPECT_EQ(again->pid, loaded->pid);

    // The runtime notices the server's death on its own, so the Failed status is awaited with
    // eventually rather than read once.
    ASSERT_TRUE(platform::kill_process(loaded->pid));
    std::string const exited = "the backend for m exited unexpectedly with status -1";
    RuntimeStatus const want =
        runtime_state::Failed{"runtime", exited, core::CoreError::runtime(exited).with("reason", "exited")};
    EXPECT_TRUE(test::eventually([&] { return fixture.status() == want; }, test::kPatience));
    EXPECT_EQ(fixture.status(), want);
    // The ruling on double prefixes: the failure keeps one kind prefix.
    **test::RuntimeAccess::state(*fixture.runtime).lock() =
        model_state::Failed::of(core::CoreError::runtime("it broke"));
    // ensure_model_loaded returns the stored failure; its display must carry the "runtime error:"
    // prefix only once.
    auto failed = fixture.runtime->ensure_model_loaded();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "runtime error: it broke");

    auto released = fixture.runtime->release_model();
    ASSERT_TRUE(is_ok(released));
    // The server had already died, so release stops nothing and returns no pid, but still sets the
    // runtime to Idle.
    EXPECT_FALSE(*released);
    EXPECT_EQ(fixture.status(), RuntimeStatus(runtime_state::Idle{}));
}

TEST(ModelLoading, RefusalsLeaveTheRunningModel) {
    RuntimeFixture fixture;
    fixture.install("m");
    // A 64-character all-zero digest that the installed bytes cannot match, so loading "bad" fails
    // its checksum.
    fixture.install("bad", "t", std::string(64, '0'));
    auto loaded = fixture.runtime->start_model("m", false);
    ASSERT_TRUE(is_ok(loaded));
    struct Case {
        std::string id;
        bool critical;
        core::CoreError want;
    };
    // A file that fails its checksum or whose bytes do not read as GGUF is marked as a damaged model, which
    // names its model; a GGUF version this program does not know is no damage.
    ASSERT_TRUE(is_ok(quelvarn::test::install_model(fixture.dir.path(), {.id = "torn"}, "GGUF")));
    ASSERT_TRUE(is_ok(quelvarn::test::install_model(fixture.dir.path(), {.id = "stub"}, "GGU")));
    auto overwritten = quelvarn::test::llama_header();
    // Zeroing the first 16 bytes keeps the file's size, so only the content check can find the
    // damage.
    overwritten.replace(0, 16, std::string(16, '\0'));
    ASSERT_TRUE(is_ok(quelvarn::test::install_model(fixture.dir.path(), {.id = "overwritten"}, overwritten)));
    ASSERT_TRUE(is_ok(
        quelvarn::test::install_model(fixture.dir.path(), {.id = "future"}, quelvarn::test::GgufWriter(4).header())));
    auto const in_folder = [&](std::string_view name) { return (fixture.dir.path() / name).string(); };
    // A damaged model is the plain error with the DamagedModel case set and a model_id field
    // added.
    auto damaged = [](core::CoreError error, std::string const& id) {
        error.error_case = core::ErrorCase::DamagedModel;
        return std::move(error).with("model_id", id);
    };
    // Cut-off copies whose headers still read, one with a published digest (which then fails too).
    auto const whole = quelvarn::test::llama_header({.context_length = 8192}) + std::string(64, '\0');
    for (auto const& [id, sha256] : {std::pair<std::string, std::optional<std::string>>{"cut", std::nullopt},
                                     {"cut-listed", quelvarn::test::sha256_hex(whole)}}) {
        auto path = quelvarn::test::install_model(fixture.dir.path(), {.id = id, .sha256 = sha256}, whole);
        ASSERT_TRUE(is_ok(path));
        std::filesystem::resize_file(*path, whole.size() - 7);
    }
    auto const cut_text = [&](std::string_view id) {
        return damaged(
            core::CoreError::invalid_input(fmt::format(
                "the file of {} has {} bytes, but it had {} when it was installed: it is incomplete or damaged", id,
                whole.size() - 7, whole.size())),
            std::string(id));
    };
    Case const cases[] = {
        {"cut", false, cut_text("cut")},
        {"cut-listed", false, cut_text("cut-listed")},
        {"absent", false, core::CoreError::not_found("absent is not installed")},
        {"bad", false,
         damaged(core::CoreError::invalid_input("model checksum mismatch; verify or replace the weights in Models")
                     .with_fields(models::checksum_mismatch_fields()),
                 "bad")},
        {"torn", false, damaged(core::CoreError::invalid_input("truncated GGUF header"), "torn")},
        {"stub", false,
         damaged(core::CoreError::invalid_input(in_folder("stub.gguf") + " is too small to be a GGUF file"), "stub")},
        {"overwritten", false,
         damaged(core::CoreError::invalid_input(in_folder("overwritten.gguf") + " is not a GGUF model file"),
                 "overwritten")},
        {"future", false, core::CoreError::unsupported("GGUF version 4 is not supported")},
        {"m2", true,
         core::CoreError::insufficient_memory(
             "this machine is under critical memory pressure; close something before loading m2")},
    };
    // m2 is installed and fits the roomy machine, so only the critical memory pressure of its case
    // refuses it.
    fixture.install("m2");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto hardware = test::roomy_machine();
        if (c.critical)
            hardware.memory_pressure = hardware::MemoryPressure::Critical;
        // The snapshot is stored again in every case, so the critical pressure set for m2 affects
        // only that case.
        fixture.runtime->store_hardware_snapshot(hardware);
        auto refused = fixture.runtime->start_model(c.id, true);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.want);
        // Whatever the refusal, the model already running stays Ready with the same server.
        EXPECT_EQ(fixture.status(), RuntimeStatus(runtime_state::Ready{*loaded}));
    }
    ASSERT_TRUE(is_ok(fixture.runtime->release_model()));
    EXPECT_FALSE(platform::process_alive(loaded->pid));
}

TEST(ModelLoading, RetriesSmallerPlansThenFails) {
    RuntimeFixture fixture;
    fixture.install("m");
    // The fake server exits at once with status 3 on every start, so every plan fails.
    fixture.set_script(R"({"exit_after_ms": 0, "exit_status": 3, "quiet": true})");
    core::LogCapture capture;
    auto failed = fixture.runtime->start_model("m", false);
    ASSERT_FALSE(failed.has_value());
    std::vector<std::string> contexts;
    for (auto const& record : capture.records())
        if (record.message == "the backend would not start; trying a smaller plan")
            contexts.push_back(*record.field("context"));
    // Each retry halves the context, 4096, 2048, 1024 and then 512, before the runtime gives up.
    EXPECT_EQ(contexts, (std::vector<std::string>{"4096", "2048", "1024", "512"}));
    auto const status = fixture.status();
    auto const* state = std::get_if<runtime_state::Failed>(&status);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->code, "runtime");
    EXPECT_EQ(state->message, failed.error().display());
    EXPECT_TRUE(state->message.starts_with("runtime error: the backend exited with status 3 while loading m"));
    // The reason field tells a crash during loading apart from the "exited" reason used when a
    // loaded server dies.
    EXPECT_EQ(state->error.fields, (core::ErrorFields{{"reason", std::string("exited_while_loading")}}));
    EXPECT_TRUE(capture.contains("the model was not loaded"));
}

TEST(ModelLoading, TakesTheContextTheServerAllocated) {
    RuntimeFixture fixture;
    fixture.install("m");
    // The fake server reports 3000 as its allocated context, and the runtime takes that value over
    // the one it planned.
    fixture.set_script(R"({"props": {"default_generation_settings": {"n_ctx": 3000}}})");
    auto loaded = fixture.runtime->start_model("m", false);
    ASSERT_TRUE(is_ok(loaded));
    EXPECT_EQ(loaded->context_length, 3000u);
    ASSERT_TRUE(is_ok(fixture.runtime->release_model()));
}

TEST(ModelLoading, AReleaseStopsALoadInProgress) {
    RuntimeFixture fixture;
    fixture.install("m");
    fixture.set_script(R"({"never_healthy": true})");
    std::optional<core::Result<LoadedModel>> outcome;
    // The fake server never becomes healthy, so start_model keeps waiting on this thread until the
    // release on the main thread stops it.
    std::thread loader([&] { outcome = fixture.runtime->start_model("m", false); });
    ASSERT_TRUE(test::eventually([&] { return std::holds_alternative<runtime_state::Loading>(fixture.status()); },
                                 test::kPatience));
    // Status reads are not held up by the load.
    EXPECT_TRUE(std::holds_alternative<runtime_state::Loading>(fixture.status()));
    ASSERT_TRUE(is_ok(fixture.runtime->release_model()));
    loader.join();
    ASSERT_FALSE(outcome->has_value());
    // The stopped load ends in Idle, not Failed, as the next check shows.
    EXPECT_EQ(outcome->error(), core::CoreError::runtime("model loading was stopped"));
    EXPECT_EQ(fixture.status(), RuntimeStatus(runtime_state::Idle{}));
}

TEST(EnsureModelLoaded, ByState) {
    RuntimeFixture fixture;
    fixture.install("m");
    auto idle = fixture.runtime->ensure_model_loaded();
    ASSERT_FALSE(idle.has_value());
    EXPECT_EQ(idle.error(), core::CoreError::runtime("no model is loaded; choose one in Models"));

    // Dormant with unknown available memory: refused and left failed.
    ASSERT_TRUE(is_ok(fixture.runtime->set_dormant_model("m")));
    EXPECT_EQ(fixture.status(), RuntimeStatus(runtime_state::Dormant{"m"}));
    // Without a known amount of available memory the dormant model cannot be planned, so recovery
    // is refused as Unsupported and stored as the Failed state.
    auto unknown = test::roomy_machine();
    unknown.available_memory_bytes.reset();
    fixture.runtime->store_hardware_snapshot(unknown);
    core::LogCapture capture;
    auto refused = fixture.runtime->ensure_model_loaded();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, core::ErrorKind::Unsupported);
    EXPECT_EQ(fixture.status(),
              RuntimeStatus(runtime_state::Failed{"unsupported", refused.error().display(), refused.error()}));
    EXPECT_TRUE(capture.contains("model recovery failed"));

    // Dormant on a machine with room: loaded; then ready answers at once.
    fixture.runtime->store_hardware_snapshot(test::roomy_machine());
    **test::RuntimeAccess::state(*fixture.runtime).lock() = model_state::Dormant{"m"};
    auto loaded = fixture.runtime->ensure_model_loaded();
    ASSERT_TRUE(is_ok(loaded));
    auto again = fixture.runtime->ensure_model_loaded();
    ASSERT_TRUE(is_ok(again));
    EXPECT_EQ(*again, *loaded);
    // set_dormant_model leaves a loaded model alone.
    ASSERT_TRUE(is_ok(fixture.runtime->set_dormant_model("other")));
    EXPECT_TRUE(std::holds_alternative<runtime_state::Ready>(fixture.status()));
    ASSERT_TRUE(is_ok(fixture.runtime->release_model()));
}

// The start-up load of a model whose file was cut, or whose first bytes were overwritten at its size: the
// failed status the page reads names the model.
TEST(EnsureModelLoaded, ADormantModelWhoseFileWasDamagedFailsAsDamagedNamingIt) {
    RuntimeFixture fixture;
    auto const whole = quelvarn::test::llama_header() + std::string(64, '\0');
    auto cut = quelvarn::test::install_model(fixture.dir.path(), {.id = "cut"}, whole);
    ASSERT_TRUE(is_ok(cut));
    std::filesystem::resize_file(*cut, whole.size() - 7);
    auto overwritten = whole;
    // The first 8 bytes are replaced by other bytes of the same length, so the file keeps its
    // installed size and only its content shows the damage.
    overwritten.replace(0, 8,
                        "\x7f"
                        "ELF\x02\x01\x01\x00");
    auto changed = quelvarn::test::install_model(fixture.dir.path(), {.id = "overwritten"}, overwritten);
    ASSERT_TRUE(is_ok(changed));
    struct Case {
        std::string id;
        std::string message;
    };
    Case const cases[] = {
        {"cut", fmt::format("invalid input: the file of cut has {} bytes, but it had {} when it was installed: it is "
                            "incomplete or damaged",
                            whole.size() - 7, whole.size())},
        {"overwritten", "invalid input: " + changed->string() + " is not a GGUF model file"},
    };
    fixture.runtime->store_hardware_snapshot(test::roomy_machine());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(is_ok(fixture.runtime->release_model())); // idle again after the last refusal
        ASSERT_TRUE(is_ok(fixture.runtime->set_dormant_model(c.id)));
        auto refused = fixture.runtime->ensure_model_loaded();
        ASSERT_FALSE(refused.has_value());
        nlohmann::ordered_json want = {
            {"state", "failed"}, {"code", "model_damaged"}, {"message", c.message}, {"fields", {{"model_id", c.id}}}};
        // Both damage kinds reach the status as code "model_damaged" with the model id in fields;
        // the message keeps the error kind's prefix.
        EXPECT_EQ(core::dump_compact(runtime_status_json(fixture.status())), core::dump_compact(want));
    }
}

TEST(ModelSwitch, APlanForAModelTheBudgetRefusesStillGivesItsNeeds) {
    RuntimeFixture fixture;
    ASSERT_TRUE(is_ok(
        quelvarn::test::install_model(fixture.dir.path(), {.id = "huge"}, quelvarn::test::oversized_llama_header())));
    ASSERT_FALSE(fixture.runtime->plan_load("huge").has_value());
    // The second argument accepts the risk, so the plan is made on the model's own needs even
    // though the budget refuses it.
    auto const own = fixture.runtime->plan_load("huge", true);
    ASSERT_TRUE(is_ok(own));
    auto const plan = fixture.runtime->plan_switch("huge");
    // The switch plan's required bytes come from that risk-accepted plan's total, and the plan is
    // marked as not fitting.
    EXPECT_EQ(plan.required_bytes, own->estimated_total_bytes);
    EXPECT_FALSE(plan.fits_after_unload);
    EXPECT_EQ(plan.notes, std::vector<std::string>{"runtime.switch.will_not_fit"});
}

TEST(ModelSwitch, PlansAndRefusesWithGenerationsRunning) {
    RuntimeFixture fixture;
    fixture.install("a");
    fixture.install("b");
    // Every chat to the fake server streams one piece of content and then stalls. The generation
    // below therefore stays in flight until its server is stopped.
    fixture.set_script(R"({"chat": [{"events": [{"content": "a"}, {"stall": true}]}]})");
    auto idle_plan = fixture.runtime->plan_switch("a");
    EXPECT_FALSE(idle_plan.from_model_id);
    EXPECT_FALSE(idle_plan.requires_unload);
    EXPECT_FALSE(idle_plan.recoverable_bytes);
    // With nothing loaded there is nothing to free, so the budget is the same before and after an
    // unload.
    EXPECT_EQ(idle_plan.budget_now_bytes, idle_plan.budget_after_unload_bytes);
    EXPECT_TRUE(idle_plan.fits_after_unload);
    EXPECT_TRUE(idle_plan.notes.empty());

    auto loaded = fixture.runtime->start_model("a", false);
    ASSERT_TRUE(is_ok(loaded));
    auto same = fixture.runtime->plan_switch("a");
    EXPECT_EQ(same.notes,
              (std::vector<std::string>{"runtime.switch.already_loaded", "runtime.switch.will_stop_current"}));
    auto missing = fixture.runtime->plan_switch("absent");
    EXPECT_FALSE(missing.required_bytes);
    EXPECT_EQ(missing.notes,
              (std::vector<std::string>{"runtime.switch.will_stop_current", "runtime.switch.will_not_fit"}));
    // Only the first 40 characters are compared; they show the key order with from_model_id first.
    EXPECT_EQ(core::dump_compact(switch_plan_json(missing)).substr(0, 40),
              R"({"from_model_id":"a","to_model_id":"abse)");

    // A generation that streams until its server goes away.
    auto measure = [] { return test::roomy_machine(); };
    GenerationRequest request{"r", "a", {{"", "", core::Role::User, "hi", 0, std::nullopt}}, {}};
    std::optional<core::Result<GenerationStats>> streamed;
    std::thread generation([&] { streamed = fixture.runtime->generate(request, [](GenerationEvent const&) {}); });
    ASSERT_TRUE(test::eventually([&] { return fixture.runtime->generations_in_flight() == 1; }, test::kPatience));
    // The second argument false refuses to interrupt running generations; the true in the next
    // call allows it.
    auto refused = fixture.runtime->switch_model_to("b", false, false, measure);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              core::CoreError::runtime("1 generation(s) are still running; switching to b would interrupt them"));
    EXPECT_EQ(fixture.status(), RuntimeStatus(runtime_state::Ready{*loaded}));

    // The forced switch stops a's server, which ends the stalled generation with an error before b
    // is loaded.
    auto switched = fixture.runtime->switch_model_to("b", true, false, measure);
    generation.join();
    ASSERT_TRUE(is_ok(switched));
    EXPECT_EQ(switched->model_id, "b");
    EXPECT_FALSE(platform::process_alive(loaded->pid));
    EXPECT_FALSE(streamed->has_value()); // it ended with its server
    EXPECT_EQ(fixture.runtime->generations_in_flight(), 0u);

    // The previous model is stopped before the new one is tried, so a failed switch leaves nothing
    // loaded and says so in its message.
    auto failed = fixture.runtime->switch_model_to("absent", false, false, measure);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              core::CoreError::not_found("stopped the previous model but absent still would not load: absent is not "
                                         "installed"));

    // The reason a switch failed stays with its failure.
    fixture.install("bad", "t", std::string(64, '0'));
    // b is loaded again so that the failed switch below also has a model to stop first.
    ASSERT_TRUE(is_ok(fixture.runtime->start_model("b", false)));
    auto damaged = fixture.runtime->switch_model_to("bad", false, false, measure);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().error_case, core::ErrorCase::DamagedModel);
    // The checksum reason and the model id both survive the switch's wrapping of the load error.
    EXPECT_EQ(damaged.error().fields,
              (core::ErrorFields{{"reason", std::string("checksum_mismatch")}, {"model_id", std::string("bad")}}));
    EXPECT_EQ(fixture.status(), RuntimeStatus(runtime_state::Idle{}));
}

TEST(RestartModel, ByState) {
    RuntimeFixture fixture;
    fixture.install("m");
    auto nothing = fixture.runtime->restart_model();
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error(), core::CoreError::runtime("there is no model loaded to restart"));
    **test::RuntimeAccess::state(*fixture.runtime).lock() = model_state::Failed::of(core::CoreError::runtime("x"));
    auto unselected = fixture.runtime->restart_model();
    ASSERT_FALSE(unselected.has_value());
    EXPECT_EQ(unselected.error(), core::CoreError::runtime("no model selected to retry"));
    ASSERT_TRUE(is_ok(fixture.runtime->release_model()));
    // From Dormant, a restart loads the dormant model.
    ASSERT_TRUE(is_ok(fixture.runtime->set_dormant_model("m")));
    auto restarted = fixture.runtime->restart_model();
    ASSERT_TRUE(is_ok(restarted));
    EXPECT_EQ(restarted->model_id, "m");
    ASSERT_TRUE(is_ok(fixture.runtime->release_model()));
}

TEST(IdleUnload, UnloadsAnIdleModelAndLeavesItDormant) {
    RuntimeFixture fixture;
    fixture.install("m");
    auto loaded = fixture.runtime->start_model("m", false);
    ASSERT_TRUE(is_ok(loaded));
    // Idle unload starts switched off, so even a model idle for long is kept.
    EXPECT_EQ(fixture.runtime->idle_unload_check().kind, IdleUnloadResult::Kind::Nothing); // switched off
    // The pair turns idle unload on with a limit of 5 minutes; the last activity is still recent,
    // so nothing happens yet.
    fixture.runtime->set_idle_unload({true, 5});
    EXPECT_EQ(fixture.runtime->idle_unload_check().kind, IdleUnloadResult::Kind::Nothing); // not idle yet
    // Six minutes ago is past the 5-minute limit.
    test::RuntimeAccess::set_last_activity(*fixture.runtime, InferenceRuntime::Clock::now() - 6min);
    {
        // Holding the generation lock stands for an answer in progress, which makes the check skip
        // instead of unloading.
        auto generation = test::RuntimeAccess::generation_lock(*fixture.runtime).lock();
        auto busy = fixture.runtime->idle_unload_check();
        EXPECT_EQ(busy.kind, IdleUnloadResult::Kind::Skipped);
        EXPECT_EQ(busy.error, "a generation is in flight");
    }
    auto unloaded = fixture.runtime->idle_unload_check();
    EXPECT_EQ(unloaded.kind, IdleUnloadResult::Kind::Unloaded);
    EXPECT_EQ(unloaded.pid, loaded->pid);
    // The unloaded model stays Dormant, so a later ensure_model_loaded can bring it back.
    EXPECT_EQ(fixture.status(), RuntimeStatus(runtime_state::Dormant{"m"}));
    EXPECT_FALSE(platform::process_alive(loaded->pid));
}

TEST(IdleUnload, StillHappensAfterAnAnswerWhoseCallbackThrew) {
    RuntimeFixture fixture;
    fixture.install("m");
    auto loaded = fixture.runtime->start_model("m", false);
    ASSERT_TRUE(is_ok(loaded));
    GenerationRequest const request{"r", "m", {{"", "", core::Role::User, "hi", 0, std::nullopt}}, {}};
    // The callback throws on the first token, so generate must turn the exception into an error,
    // lower the in-flight count and release its lock.
    auto thrown = fixture.runtime->generate(request, [](GenerationEvent const& event) {
        if (std::holds_alternative<generation_event::Token>(event.body))
            throw std::runtime_error("the page went away");
    });
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error(), core::CoreError::runtime("a background task ended unexpectedly: the page went away"));
    EXPECT_EQ(fixture.runtime->generations_in_flight(), 0u);
    // The generation lock was left whole: the next answer runs.
    EXPECT_TRUE(is_ok(fixture.runtime->generate(request, [](GenerationEvent const&) {})));

    fixture.runtime->set_idle_unload({true, 5});
    test::RuntimeAccess::set_last_activity(*fixture.runtime, InferenceRuntime::Clock::now() - 6min);
    // The thrown answer still counted as activity, so the clock is moved back six minutes again
    // before the check.
    auto unloaded = fixture.runtime->idle_unload_check();
    EXPECT_EQ(unloaded.kind, IdleUnloadResult::Kind::Unloaded);
    EXPECT_EQ(fixture.status(), RuntimeStatus(runtime_state::Dormant{"m"}));
    EXPECT_FALSE(platform::process_alive(loaded->pid));
}

TEST(ApplySettingsToRuntime, IdleMinutesAndOverrides) {
    struct Case {
        PerformanceProfile profile;
        std::optional<std::uint32_t> minutes;
        IdleUnload want;
    };
    // Without an explicit value each profile has its own idle limit: 2, 15 or 60 minutes. An
    // explicit 0 turns idle unload off, and any other value replaces the profile's limit.
    Case const cases[] = {
        {PerformanceProfile::Eco, std::nullopt, {true, 2}},
        {PerformanceProfile::Balanced, std::nullopt, {true, 15}},
        {PerformanceProfile::Performance, std::nullopt, {true, 60}},
        {PerformanceProfile::Eco, 0, {false, 0}},
        {PerformanceProfile::Eco, 30, {true, 30}},
    };
    for (auto const& c : cases) {
        RuntimeFixture fixture(false);
        storage::AppSettings settings;
        settings.performance_profile = c.profile;
        settings.memory_policy = MemoryPolicy::Advanced;
        settings.unload_after_idle_minutes = c.minutes;
        settings.context_length_override = 2048;
        apply_settings_to_runtime(*fixture.runtime, settings);
        EXPECT_EQ(test::RuntimeAccess::idle_unload(*fixture.runtime), c.want);
        EXPECT_EQ(fixture.runtime->current_performance_profile(), c.profile);
        EXPECT_EQ(fixture.runtime->current_memory_policy(), MemoryPolicy::Advanced);
        // Only the context length override is set in the settings, so the second override stays
        // empty.
        EXPECT_EQ(fixture.runtime->current_plan_overrides(), (PlanOverrides{2048, std::nullopt}));
    }
}

} // namespace
} // namespace quelvarn::llama
