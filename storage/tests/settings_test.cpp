/*
 * Checks the settings record in two layers. One is its JSON text, with a writer, a strict reader,
 * a lenient stored reader and sanitise_settings. The other is the database row under key
 * 'app_settings', read by load_settings and written by store_settings. The strict reader refuses
 * the whole text for any bad field. The stored reader and load_settings instead give each bad
 * field its default and keep the rest, and load_settings also clamps values to their ranges and
 * falls back to all defaults when the text is not a readable object. kDefaultsText pins the
 * writer's exact bytes, key order included.
 */
#include <storage/settings.h>

#include <core/log.h>

#include "test_database.h"

using namespace quelvarn;
using namespace quelvarn::storage;

namespace {

// The exact text of a default AppSettings: keys in writer order, no spaces, optional fields
// written as null.
constexpr std::string_view kDefaultsText =
    R"({"language":"en","theme":"system","performance_profile":"balanced","memory_policy":"balanced",)"
    R"("models_dir":null,"data_dir":null,"telemetry_enabled":false,"allow_remote_ai":false,)"
    R"("max_concurrent_downloads":2,"selected_model_id":null,"auto_load_last_model":true,)"
    R"("unload_after_idle_minutes":null,"context_length_override":null,"threads_override":null,)"
    R"("onboarding_completed":false,"voice_language":"auto","speech_model_id":null,"chat_thinking":false})";

// Writes into an empty string so the result is the record alone.
std::string written(AppSettings const& settings) {
    std::string text;
    write_app_settings(settings, text);
    return text;
}

} // namespace

TEST(SettingsRecord, DefaultsAreWrittenByteForByte) {
    EXPECT_EQ(written(AppSettings{}), kDefaultsText);
    EXPECT_EQ(default_voice_language(), "auto");
    // The writer appends to its output string and does not clear it.
    std::string out = "prefix:";
    write_app_settings(AppSettings{}, out);
    EXPECT_EQ(out, "prefix:" + std::string(kDefaultsText));
}

TEST(SettingsRecord, EveryFieldRoundTrips) {
    AppSettings s;
    s.language = Language::De;
    s.theme = Theme::Dark;
    s.performance_profile = PerformanceProfile::Performance;
    s.memory_policy = MemoryPolicy::Advanced;
    // The embedded quotes must come out escaped, as checked below.
    s.models_dir = "/models/\"quoted\"";
    s.data_dir = "/data";
    s.telemetry_enabled = true;
    s.allow_remote_ai = true;
    s.max_concurrent_downloads = 3;
    s.selected_model_id = "qwen";
    s.auto_load_last_model = false;
    // Zero is a real value here, and the round trip must not turn it into null.
    s.unload_after_idle_minutes = 0;
    s.context_length_override = 4096;
    s.threads_override = 8;
    s.onboarding_completed = true;
    s.voice_language = "uk";
    s.speech_model_id = "whisper-base";
    s.chat_thinking = true;
    auto text = written(s);
    EXPECT_TRUE(text.starts_with(
        R"({"language":"de","theme":"dark","performance_profile":"performance","memory_policy":"advanced",)"))
        << text;
    EXPECT_NE(text.find(R"("models_dir":"/models/\"quoted\"")"), std::string::npos);
    auto read = parse_app_settings(text);
    ASSERT_TRUE(is_ok(read));
    // Parsing the written text gives back every field unchanged.
    EXPECT_EQ(*read, s);
}

TEST(SettingsRecord, ReadingIsStrict) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    // These cases show the rules. Unknown keys are skipped, however deep. Null is taken only for
    // optional fields. Enum spellings are case-sensitive. Duplicate keys and trailing text are
    // refused. max_concurrent_downloads must be a whole number from 0 to 255, and threads_override
    // must fit an unsigned 32-bit value.
    Case const cases[] = {
        {"{}", true},
        {R"({"unknown":{"deep":[1,2]},"theme":"dark"})", true},
        {R"({"performance_profile":"low_resource"})", true},
        {R"({"models_dir":null,"unload_after_idle_minutes":null})", true},
        {R"({"max_concurrent_downloads":255,"threads_override":4294967295})", true},
        {" {} \n", true},
        {R"({"theme":"dark","theme":"light"})", false},
        {R"({"theme":"Dark"})", false},
        {R"({"language":"fr"})", false},
        {R"({"memory_policy":null})", false},
        {R"({"telemetry_enabled":1})", false},
        {R"({"max_concurrent_downloads":256})", false},
        {R"({"max_concurrent_downloads":-1})", false},
        {R"({"max_concurrent_downloads":2.5})", false},
        {R"({"threads_override":4294967296})", false},
        {R"({"context_length_override":"4096"})", false},
        {R"({"voice_language":null})", false},
        {R"({"speech_model_id":5})", false},
        {R"({} x)", false},
        {"[]", false},
        {"not json", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = parse_app_settings(c.text);
        EXPECT_EQ(read.has_value(), c.ok);
        if (!read) {
            // Every refusal is reported as invalid input.
            EXPECT_EQ(read.error().kind, core::ErrorKind::InvalidInput);
        }
    }
    EXPECT_EQ(parse_app_settings(R"({"theme":"dark","theme":"light"})").error().text, "duplicate key `theme` in JSON");
    // "low_resource" is read as the Eco profile.
    EXPECT_EQ(parse_app_settings(R"({"performance_profile":"low_resource"})")->performance_profile,
              PerformanceProfile::Eco);
}

TEST(SettingsRecord, SanitiseHoldsEachFieldToItsRange) {
    AppSettings s;
    // The low values go to 1 downloads, 256 context and 1 thread. A zero idle time is kept, and
    // the unknown spelling "EN" resets to "auto".
    s.max_concurrent_downloads = 0;
    s.context_length_override = 100;
    s.threads_override = 0;
    s.unload_after_idle_minutes = 0;
    s.voice_language = "EN";
    auto low = sanitise_settings(s);
    EXPECT_EQ(low.max_concurrent_downloads, 1);
    EXPECT_EQ(low.context_length_override, 256u);
    EXPECT_EQ(low.threads_override, 1u);
    EXPECT_EQ(low.unload_after_idle_minutes, 0u);
    EXPECT_EQ(low.voice_language, "auto");
    // Defaults are already inside every range, so sanitising changes nothing.
    EXPECT_EQ(sanitise_settings(AppSettings{}), AppSettings{});
}

using StoredSettings = storage_test::DatabaseTest;

TEST_F(StoredSettings, AnEmptyTableGivesTheDefaultsAndWritesNothing) {
    auto loaded = load_settings(db());
    ASSERT_TRUE(is_ok(loaded));
    EXPECT_EQ(*loaded, AppSettings{});
    // Loading from an empty table must not insert a row.
    EXPECT_EQ(scalar_int("SELECT count(*) FROM settings"), 0);

    ASSERT_TRUE(is_ok(store_settings(db(), *loaded)));
    EXPECT_EQ(scalar_text("SELECT value FROM settings WHERE key = 'app_settings'"), kDefaultsText);
}

TEST_F(StoredSettings, LoadingClampsOrResetsWhatIsStored) {
    struct Case {
        std::string_view stored;
        std::string_view want; // a piece of the rewritten record; "" for the defaults
    };
    // A value the field cannot hold, such as 300 downloads or a mistyped theme, takes its default
    // while the other fields stay. A value that fits is clamped: 9 becomes 4, 200000 becomes
    // 131072, 1000 becomes 256 and 5000 becomes 1440. Text that is not one readable object gives
    // all defaults.
    Case const cases[] = {
        {R"({"max_concurrent_downloads":0})", R"("max_concurrent_downloads":1)"},
        {R"({"max_concurrent_downloads":9})", R"("max_concurrent_downloads":4)"},
        {R"({"max_concurrent_downloads":300,"theme":"dark"})", R"("theme":"dark","performance_profile")"},
        {R"({"max_concurrent_downloads":300})", ""},
        {R"({"context_length_override":100})", R"("context_length_override":256)"},
        {R"({"context_length_override":200000})", R"("context_length_override":131072)"},
        {R"({"context_length_override":null})", R"("context_length_override":null)"},
        {R"({"threads_override":0})", R"("threads_override":1)"},
        {R"({"threads_override":1000})", R"("threads_override":256)"},
        {R"({"unload_after_idle_minutes":0})", R"("unload_after_idle_minutes":0)"},
        {R"({"unload_after_idle_minutes":5000})", R"("unload_after_idle_minutes":1440)"},
        {R"({"voice_language":"ru"})", R"("voice_language":"ru")"},
        {R"({"voice_language":"fr"})", R"("voice_language":"auto")"},
        {R"({"voice_language":"DE"})", R"("voice_language":"auto")"},
        {R"({"performance_profile":"low_resource"})", R"("performance_profile":"eco")"},
        {R"({"theme":"dark","extra":true})", R"("theme":"dark")"},
        {R"({"theme":"Dark","max_concurrent_downloads":3})", R"("theme":"system")"},
        {R"({"theme":"Dark","max_concurrent_downloads":3})", R"("max_concurrent_downloads":3)"},
        {R"({"telemetry_enabled":1,"theme":"dark"})", R"("theme":"dark")"},
        {R"({"telemetry_enabled":1,"theme":"dark"})", R"("telemetry_enabled":false)"},
        {"[]", ""},
        {R"("a text")", ""},
        {R"({"theme":"dark","theme":"dark"})", ""},
        {R"({"theme":"dark"} trailing)", ""},
        {"not json at all", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored);
        // INSERT OR REPLACE reuses the one key, so each case starts from its own stored text.
        execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('app_settings', ?1)", {c.stored});
        auto loaded = load_settings(db());
        ASSERT_TRUE(is_ok(loaded));
        auto text = written(*loaded);
        if (c.want.empty())
            EXPECT_EQ(text, kDefaultsText);
        else
            EXPECT_NE(text.find(c.want), std::string::npos) << text;

        // A start stores the record back: complete, clamped, without unknown keys.
        ASSERT_TRUE(is_ok(store_settings(db(), *loaded)));
        // The stored text is exactly what the writer gives for the loaded record.
        EXPECT_EQ(scalar_text("SELECT value FROM settings WHERE key = 'app_settings'"), text);
    }
}

TEST_F(StoredSettings, StoringSanitisesAndReplacesTheRow) {
    AppSettings s;
    // 200 is stored clamped to 4. The second store replaces the row instead of adding one.
    s.max_concurrent_downloads = 200;
    s.theme = Theme::Light;
    ASSERT_TRUE(is_ok(store_settings(db(), s)));
    s.chat_thinking = true;
    ASSERT_TRUE(is_ok(store_settings(db(), s)));
    EXPECT_EQ(scalar_int("SELECT count(*) FROM settings"), 1);
    auto loaded = *load_settings(db());
    EXPECT_EQ(loaded.max_concurrent_downloads, 4);
    EXPECT_EQ(loaded.theme, Theme::Light);
    EXPECT_TRUE(loaded.chat_thinking);
}

TEST_F(StoredSettings, StoringTheTextThatIsThereWritesNothing) {
    AppSettings s;
    s.theme = Theme::Dark;
    ASSERT_TRUE(is_ok(store_settings(db(), s)));
    // total_changes stays the same when the text to store equals the stored text, so no write
    // happened.
    auto const changes = scalar_int("SELECT total_changes()");
    ASSERT_TRUE(is_ok(store_settings(db(), s)));
    EXPECT_EQ(scalar_int("SELECT total_changes()"), changes);
    // A stored text that differs (here one that only reads the same) is still replaced.
    execute(R"(UPDATE settings SET value = '{"theme":"dark"}' WHERE key = 'app_settings')");
    ASSERT_TRUE(is_ok(store_settings(db(), s)));
    // After the replace the row holds the writer's text for the sanitised record.
    EXPECT_EQ(scalar_text("SELECT value FROM settings WHERE key = 'app_settings'"), written(sanitise_settings(s)));
}

TEST_F(StoredSettings, AStoredValueThatIsNotTextIsAStorageFailure) {
    execute("INSERT INTO settings (key, value) VALUES ('app_settings', 42)");
    // TEXT affinity stores 42 as text; a blob keeps its type.
    EXPECT_TRUE(is_ok(load_settings(db())));
    // A blob value is not turned into defaults; loading fails as a storage error.
    execute("UPDATE settings SET value = x'7b7d'");
    auto loaded = load_settings(db());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, core::ErrorKind::Storage);
}

TEST_F(StoredSettings, OneBadFieldTakesItsDefaultAloneAndIsNamedOnce) {
    execute("INSERT INTO settings (key, value) VALUES ('app_settings', ?1)",
            {R"({"language":"de","theme":"dark","onboarding_completed":true,"selected_model_id":"qwen",)"
             R"("max_concurrent_downloads":"two","chat_thinking":"yes"})"});
    // The capture collects log records from here on, for both loads below.
    core::LogCapture capture;
    auto loaded = load_settings(db());
    ASSERT_TRUE(is_ok(loaded));
    EXPECT_EQ(loaded->language, Language::De);
    EXPECT_EQ(loaded->theme, Theme::Dark);
    EXPECT_TRUE(loaded->onboarding_completed);
    EXPECT_EQ(loaded->selected_model_id, "qwen");
    // The two mistyped fields fall back to their defaults, 2 and false, while the four good fields
    // keep their values.
    EXPECT_EQ(loaded->max_concurrent_downloads, 2);
    EXPECT_FALSE(loaded->chat_thinking);

    // Every reader loads the record; the same stored text is reported only the first time.
    ASSERT_TRUE(is_ok(load_settings(db())));
    std::vector<std::string> fields;
    for (auto const& record : capture.records()) {
        // Only the warning about a defaulted field is counted.
        if (record.message != "a stored setting could not be read; it takes its default")
            continue;
        EXPECT_EQ(record.level, core::LogLevel::Warn);
        EXPECT_EQ(record.target, "quelvarn_storage::settings");
        if (auto const* field = record.field("field"))
            fields.push_back(*field);
    }
    // Each bad field is named once, in the order it appears in the text, even though the record
    // was loaded twice.
    EXPECT_EQ(fields, (std::vector<std::string>{"max_concurrent_downloads", "chat_thinking"}));

    // What a start stores back keeps the good values.
    ASSERT_TRUE(is_ok(store_settings(db(), *loaded)));
    // Storing and loading again gives back the same record.
    EXPECT_EQ(*load_settings(db()), *loaded);
}

TEST(SettingsRecord, TheStoredReadingNamesEachDefaultedFieldButTheStrictOneRefuses) {
    auto text = R"({"theme":"Dark","threads_override":-3,"voice_language":"de"})";
    // The lenient reader keeps the valid "de" and lists "theme" and "threads_override" as
    // defaulted, in text order.
    auto stored = parse_stored_settings(text);
    ASSERT_TRUE(is_ok(stored));
    EXPECT_EQ(stored->settings.voice_language, "de");
    EXPECT_EQ(stored->settings.theme, Theme::System);
    ASSERT_EQ(stored->defaulted.size(), 2u);
    EXPECT_EQ(stored->defaulted[0].key, "theme");
    EXPECT_EQ(stored->defaulted[1].key, "threads_override");
    EXPECT_FALSE(parse_app_settings(text).has_value());
    // Text that is not an object, or that repeats a key, is refused even by the lenient reader.
    EXPECT_FALSE(parse_stored_settings("[1]").has_value());
    EXPECT_FALSE(parse_stored_settings(R"({"theme":"dark","theme":"light"})").has_value());
}
