/*
 * Tests how the desktop resolves and lays out its data folder. default_data_dir reads HOME and
 * XDG_DATA_HOME, and app_paths_for derives every subfolder and the database file from one root.
 * create_app_dirs builds those folders, and apply_chosen_models_dir swaps in a user's models
 * folder. share_default_model_dirs decides whether the models and speech folders of a non-default
 * data folder move to the default one or stay. Each test sets its own environment or folders and
 * checks only the returned paths, errors and log records.
 */
#include <desktop/paths.h>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <test_support/temp_dir.h>

#include <core/log.h>

using namespace quelvarn;
using namespace quelvarn::desktop;
using quelvarn::test::ScopedEnv;
using quelvarn::test::TempDir;

TEST(DefaultDataDir, Table) {
    struct Case {
        char const* home;
        char const* xdg;
        std::optional<std::string_view> want;
    };
    // XDG_DATA_HOME counts only when it is set, non-empty and absolute; otherwise the path falls
    // back to HOME/.local/share. An empty or unset HOME is an error even when XDG_DATA_HOME is
    // usable.
    Case const cases[] = {
        {"/home/a", nullptr, "/home/a/.local/share/com.quelvarn.desktop"},
        {"/home/a", "/data/x", "/data/x/com.quelvarn.desktop"},
        {"/home/a", "relative/x", "/home/a/.local/share/com.quelvarn.desktop"},
        {"/home/a", "", "/home/a/.local/share/com.quelvarn.desktop"},
        {"", "/data/x", std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.home ? c.home : "<unset>");
        ScopedEnv home("HOME", c.home);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        auto got = default_data_dir();
        if (!c.want) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().display(), "io error: cannot resolve the application data directory");
        } else {
            ASSERT_TRUE(is_ok(got));
            EXPECT_EQ(got->string(), *c.want);
        }
    }
}

TEST(AppDirs, CreatedOnceAndAgainWithAPrivateDataFolder) {
    TempDir home;
    auto paths = app_paths_for(home / "deep" / "com.quelvarn.desktop");
    EXPECT_EQ(paths.database_file, home / "deep" / "com.quelvarn.desktop" / "quelvarn.db");
    ASSERT_TRUE(create_app_dirs(paths).has_value());
    // The second call must also succeed, so creating over folders that already exist is not an
    // error.
    ASSERT_TRUE(create_app_dirs(paths).has_value());
    for (auto const* folder : {&paths.data_dir, &paths.plugins, &paths.models, &paths.speech, &paths.voice})
        EXPECT_TRUE(std::filesystem::is_directory(*folder)) << *folder;
    struct stat info {};
    ASSERT_EQ(::stat(paths.data_dir.c_str(), &info), 0);
    // Only the data folder itself is checked for owner-only permissions: read, write and search
    // for the owner, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(AppDirs, AFileInTheWayIsReportedWithItsPath) {
    TempDir home;
    auto paths = app_paths_for(home / "data");
    // A plain file where the models folder belongs makes creation fail, and the error text must
    // lead with that folder's path.
    quelvarn::test::write_text_file(home / "data" / "models", "not a folder");
    auto created = create_app_dirs(paths);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().kind, core::ErrorKind::Io);
    EXPECT_TRUE(created.error().text.starts_with("cannot create " + paths.models.string() + ": "))
        << created.error().text;
}

TEST(ChosenModelsDir, Table) {
    struct Case {
        std::optional<std::string_view> chosen;
        std::string_view want;
    };
    // Only an absolute path, trimmed of surrounding whitespace, replaces the default; absent,
    // relative, tilde-prefixed and blank choices all keep /d/models.
    Case const cases[] = {
        {std::nullopt, "/d/models"}, {"  /Volumes/Models \t", "/Volumes/Models"},
        {"models", "/d/models"},     {"~/Models", "/d/models"},
        {"   ", "/d/models"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.chosen.value_or("<absent>")));
        EXPECT_EQ(apply_chosen_models_dir(app_paths_for("/d"), c.chosen).models.string(), c.want);
    }
}

TEST(ShareDefaultModelDirs, MovesWhenOnlyTheOtherFolderHasFiles) {
    TempDir root;
    auto default_dir = root / "default";
    auto other = app_paths_for(root / "other");
    quelvarn::test::write_text_file(other.models / "a.gguf", "x");
    core::LogCapture capture;
    // Only the other folder's models subfolder holds a file, so its contents move into the default
    // folder's models subfolder.
    auto shared = share_default_model_dirs(other, default_dir);
    EXPECT_EQ(shared.models, default_dir / "models");
    EXPECT_TRUE(std::filesystem::exists(default_dir / "models" / "a.gguf"));
    EXPECT_TRUE(capture.contains("moved model files"));
    // The speech folder was empty: the default one is used and nothing is logged about it.
    EXPECT_EQ(shared.speech, default_dir / "speech");
    // Exactly one record: the model move. The empty speech folder switches without a log line.
    EXPECT_EQ(capture.records().size(), 1u);
}

TEST(ShareDefaultModelDirs, BothHoldFilesSoNothingMoves) {
    TempDir root;
    auto default_dir = root / "default";
    auto other = app_paths_for(root / "other");
    quelvarn::test::write_text_file(other.models / "a.gguf", "x");
    quelvarn::test::write_text_file(default_dir / "models" / "b.gguf", "y");
    core::LogCapture capture;
    auto shared = share_default_model_dirs(other, default_dir);
    // With files on both sides the existing non-default folder is kept, and the warning names both
    // paths.
    EXPECT_EQ(shared.models, other.models);
    auto warning = capture.find("model files exist in both locations; keeping the existing one");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(*warning->field("old"), other.models.string());
    EXPECT_EQ(*warning->field("new"), (default_dir / "models").string());
}

TEST(ShareDefaultModelDirs, TheDefaultFolderItselfIsLeftAlone) {
    auto paths = app_paths_for("/d/data/");
    // The trailing slash makes the two spellings differ as strings, yet they count as the same
    // folder, so the models path is left unchanged.
    auto shared = share_default_model_dirs(paths, "/d/data");
    EXPECT_EQ(shared.models, paths.models);
}
