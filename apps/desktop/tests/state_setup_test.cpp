/*
 * Tests setup_app, which brings up desktop state on a temp data folder. It lays out the folders,
 * opens the database and rewrites the stored settings. It also titles the window, probes the
 * companion programs, removes interrupted model imports and registers AppState in the app
 * registry. The helpers read and seed the raw settings row, so tests can start from odd stored
 * text and compare the rewritten form exactly. SetupFixture holds a headless handle and a
 * DesktopApp; start() runs setup with only the data folder set, while some tests build fuller
 * SetupOptions.
 */
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include <core/log.h>
#include <storage/settings.h>
#include <storage/statement.h>

#include <desktop/state/setup.h>
#include <test_support/eventually.h>
#include <test_support/fake_audio_host.h>
#include <test_support/headless_app_handle.h>
#include <test_support/program_script.h>
#include <test_support/temp_dir.h>
#include <voice/dictation.h>

namespace quelvarn::desktop::state {
namespace {

namespace fs = std::filesystem;

// Returns the raw text stored under the app_settings key, or an empty string when the query fails
// or matches no row.
std::string stored_settings_text(fs::path const& database_file) {
    auto database = storage::open_shared_database(database_file);
    EXPECT_TRUE(is_ok(database));
    auto locked = storage::lock_database(**database);
    auto row = storage::query_first_row(*locked, "SELECT value FROM settings WHERE key = ?1", {"app_settings"});
    return row && *row ? std::get<std::string>((**row)[0]) : "";
}

// Seeds the raw settings text before setup runs, so a test can start from stored values that setup
// itself would never write.
void store_settings_text(fs::path const& database_file, std::string const& text) {
    auto database = storage::open_shared_database(database_file);
    ASSERT_TRUE(is_ok(database));
    auto locked = storage::lock_database(**database);
    ASSERT_TRUE(
        storage::execute_statement(*locked, "INSERT INTO settings (key, value) VALUES (?1, ?2)", {"app_settings", text})
            .has_value());
}

struct SetupFixture {
    test::TempDir dir;
    fs::path data_dir = dir / "data";
    test::HeadlessAppHandle handle;
    DesktopApp app{handle, DesktopApp::Options{1, {}}};

    core::Status start() {
        SetupOptions options;
        options.data_dir = data_dir;
        return setup_app(app, std::move(options));
    }
};

TEST(SetupApp, AFirstStartLaysOutTheFolderAndStoresTheDefaults) {
    SetupFixture fixture;
    core::LogCapture capture;
    SetupOptions options;
    options.data_dir = fixture.data_dir;
    // Only this test passes an instance guard, and setup must register it alongside AppState.
    options.instance_guard = InstanceGuard{};
    ASSERT_TRUE(setup_app(fixture.app, std::move(options)).has_value());

    for (auto const* folder : {"plugins", "models", "speech", "voice"})
        EXPECT_TRUE(fs::is_directory(fixture.data_dir / folder)) << folder;
    std::string defaults;
    // The defaults are serialised the way setup stores them, so the stored text can be compared
    // exactly.
    storage::write_app_settings(storage::AppSettings{}, defaults);
    EXPECT_EQ(stored_settings_text(fixture.data_dir / "quelvarn.db"), defaults);

    auto started = capture.find("starting Quelvarn");
    ASSERT_TRUE(started);
    EXPECT_EQ(*started->field("data_dir"), fixture.data_dir.string());
    EXPECT_EQ(fixture.handle.title(), "Quelvarn 1.1.0-beta.4");
    auto app_state = fixture.app.registry().find<AppState>();
    ASSERT_TRUE(app_state);
    EXPECT_EQ(app_state->paths.models, fixture.data_dir / "models");
    EXPECT_EQ(app_state->host_api_version, "0.2.0");
    EXPECT_TRUE(fixture.app.registry().find<InstanceGuard>());
}

TEST(SetupApp, CompanionProgramsThatNeverAnswerAreNamedAndTheStartGoesOn) {
    SetupFixture fixture;
    auto const program = fixture.dir / "hung";
    // A script that sleeps far past probe_limit serves as both the model server and the speech
    // program.
    test::write_script(program, "exec sleep 300\n");
    test::ScopedEnv server("QUELVARN_LLAMA_SERVER", program.c_str());
    test::ScopedEnv speech("QUELVARN_WHISPER_CLI", program.c_str());
    core::LogCapture capture;
    SetupOptions options;
    options.data_dir = fixture.data_dir;
    options.audio_host = std::make_shared<test::FakeAudioHost>();
    // Probes give up after 200 ms; the logged errors quote that limit.
    options.probe_limit = std::chrono::milliseconds(200);
    ASSERT_TRUE(setup_app(fixture.app, std::move(options)).has_value());
    auto state = fixture.app.registry().find<AppState>();
    ASSERT_TRUE(state);

    auto status = state->runtime->runtime_status();
    // A server that never answers leaves the runtime NotConfigured with the backend_missing
    // reason, yet start-up succeeds.
    EXPECT_EQ(status, llama::RuntimeStatus(llama::runtime_state::NotConfigured{"runtime.backend_missing"}));
    auto missing = capture.find("no inference backend available");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing->field("error"), "runtime error: " + program.string() + " did not answer within 200 ms");

    // The speech program is found without waiting for its answer, which never comes.
    auto voice = voice::voice_status(*state->recorder, {"en", std::nullopt});
    EXPECT_TRUE(voice.backend_available);
    EXPECT_EQ(voice.backend_version, "");
    EXPECT_TRUE(test::eventually([&] { return state->recorder->backend().has_value(); }, test::kPatience));
    auto unknown = capture.find("the speech backend's version is unknown");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown->field("error"), program.string() + " did not answer within 200 ms");
}

TEST(SetupApp, AWindowThatCannotTakeTheVersionedTitleIsOnlyAWarning) {
    SetupFixture fixture;
    // The window refuses its title, so setup only warns, leaves the title empty and still
    // registers AppState.
    fixture.handle.refuse_window_title();
    core::LogCapture capture;
    ASSERT_TRUE(fixture.start().has_value());
    auto warned = capture.find("could not put the version in the window title");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->level, core::LogLevel::Warn);
    EXPECT_EQ(fixture.handle.title(), "");
    EXPECT_TRUE(fixture.app.registry().find<AppState>());
}

TEST(SetupApp, EveryStartRewritesTheStoredSettingsInFull) {
    SetupFixture fixture;
    fs::create_directories(fixture.data_dir);
    // The seeded text uses the profile name low_resource, an unknown key and a zero download
    // limit; the rewrite stores Eco, drops the unknown key and sets the limit to 1.
    store_settings_text(fixture.data_dir / "quelvarn.db",
                        R"({"performance_profile":"low_resource","extra":[1],"max_concurrent_downloads":0})");
    ASSERT_TRUE(fixture.start().has_value());
    storage::AppSettings want;
    want.performance_profile = core::PerformanceProfile::Eco;
    want.max_concurrent_downloads = 1;
    std::string text;
    storage::write_app_settings(want, text);
    EXPECT_EQ(stored_settings_text(fixture.data_dir / "quelvarn.db"), text);
}

TEST(SetupApp, UsesAnAbsoluteChosenModelsFolderOnly) {
    struct Case {
        std::string chosen;
        bool used;
    };
    // {dir} becomes the temp folder, so the first case is absolute once its surrounding spaces are
    // trimmed. Relative and blank choices fall back to data/models and log nothing.
    Case const cases[] = {{"  {dir}/chosen/models  ", true}, {"relative/models", false}, {"   ", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.chosen);
        SetupFixture fixture;
        auto chosen = c.chosen;
        if (auto at = chosen.find("{dir}"); at != std::string::npos)
            chosen.replace(at, 5, fixture.dir.path().string());
        fs::create_directories(fixture.data_dir);
        store_settings_text(fixture.data_dir / "quelvarn.db", core::dump_compact(core::Json{{"models_dir", chosen}}));
        core::LogCapture capture;
        ASSERT_TRUE(fixture.start().has_value());
        auto const models = fixture.app.registry().find<AppState>()->paths.models;
        auto const logged = capture.find("using a chosen models folder");
        if (c.used) {
            EXPECT_EQ(models, fixture.dir / "chosen" / "models");
            EXPECT_TRUE(fs::is_directory(models));
            ASSERT_TRUE(logged);
            EXPECT_EQ(*logged->field("models_dir"), models.string());
        } else {
            EXPECT_EQ(models, fixture.data_dir / "models");
            EXPECT_FALSE(logged);
        }
    }
}

TEST(SetupApp, RemovesInterruptedImportsOnly) {
    SetupFixture fixture;
    auto const models = fixture.data_dir / "models";
    // Only names ending in .importing are removed; the .importing.json file, the finished model
    // and unrelated files stay.
    for (auto const* name : {"x.gguf", "x.gguf.importing", "y.gguf.importing", "z.gguf.importing.json", "notes.txt"})
        test::write_text_file(models / name, "bytes");
    ASSERT_TRUE(fixture.start().has_value());
    std::set<std::string> left;
    for (auto const& entry : fs::directory_iterator(models))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"x.gguf", "z.gguf.importing.json", "notes.txt"}));
}

TEST(SetupApp, AFatalStepStopsStartUpWithItsReason) {
    struct Case {
        std::string name;
        std::function<void(SetupFixture&)> arrange;
        std::string reason_prefix;
    };
    // Each case breaks one fatal step: a database schema newer than this build, a file where the
    // data folder should be, or a chosen models folder under a plain file.
    Case const cases[] = {
        {"newer database",
         [](SetupFixture& f) {
             auto database = storage::open_shared_database(f.data_dir / "quelvarn.db");
             ASSERT_TRUE(is_ok(database));
             auto locked = storage::lock_database(**database);
             ASSERT_TRUE(storage::execute_statement(*locked, "PRAGMA user_version = 4").has_value());
         },
         "cannot open the database: storage error: database schema v4 is newer than this build (v3); update "
         "Quelvarn to open it"},
        {"data folder blocked", [](SetupFixture& f) { test::write_text_file(f.data_dir, "a file"); },
         "cannot create the data directories: io error: cannot create "},
        {"models folder blocked",
         [](SetupFixture& f) {
             fs::create_directories(f.data_dir);
             test::write_text_file(f.dir / "blocked", "a file");
             store_settings_text(f.data_dir / "quelvarn.db",
                                 core::dump_compact(core::Json{{"models_dir", (f.dir / "blocked" / "m").string()}}));
         },
         "cannot create the models directory: io error: cannot create "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetupFixture fixture;
        c.arrange(fixture);
        core::LogCapture capture;
        auto started = fixture.start();
        // Each failure returns its reason, logs that same text at error level, and leaves no
        // AppState registered.
        ASSERT_FALSE(started.has_value());
        EXPECT_TRUE(started.error().text.starts_with(c.reason_prefix)) << started.error().text;
        auto record = capture.find("Quelvarn could not start");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->level, core::LogLevel::Error);
        EXPECT_EQ(*record->field("reason"), started.error().text);
        EXPECT_FALSE(fixture.app.registry().find<AppState>());
    }
}

} // namespace
} // namespace quelvarn::desktop::state
