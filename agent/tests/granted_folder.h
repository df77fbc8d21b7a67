#pragma once
// A granted folder in a temporary directory with a registry that holds it, for the agent's tests.

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <unistd.h>

#include <gtest/gtest.h>

#include <agent/grants.h>
#include <agent/refusal.h>
#include <storage/database.h>
#include <storage/settings_store.h>
#include <test_support/temp_dir.h>

namespace quelvarn::agent {

inline void PrintTo(Refusal const& refusal, std::ostream* out) {
    *out << refusal_code(refusal);
    if (!refusal.detail.empty())
        *out << " (" << refusal.detail << ")";
}

} // namespace quelvarn::agent

namespace quelvarn::agent_test {

class GrantedFolder : public ::testing::Test {
protected:
    GrantedFolder()
        : m_root(make_folder("proj")) {
        m_registry->replace({{"g1", m_root}});
    }

    std::filesystem::path const& root() const { return m_root; }
    agent::GrantRegistry& registry() { return *m_registry; }

    // A folder below the temporary directory, canonical.
    std::filesystem::path make_folder(std::string_view name) {
        std::filesystem::create_directories(m_temp / name);
        return std::filesystem::canonical(m_temp / name);
    }

    // Writes a file below the root, making its folders.
    std::filesystem::path write(std::string_view relative, std::string_view content) {
        auto path = m_root / relative;
        std::filesystem::create_directories(path.parent_path());
        quelvarn::test::write_text_file(path, content);
        return path;
    }

    quelvarn::test::TempDir m_temp;
    std::filesystem::path m_root;
    std::shared_ptr<agent::GrantRegistry> m_registry = agent::new_grant_registry();
};

// The same with a fresh data folder's database.
class GrantedFolderWithDatabase : public GrantedFolder {
protected:
    void SetUp() override {
        auto opened = storage::open_shared_database(m_temp / "data/quelvarn.db");
        ASSERT_TRUE(is_ok(opened));
        m_database = std::move(*opened);
        m_settings.emplace(m_database);
    }
    storage::Database& db() { return *m_database; }

    storage::SharedDatabase m_database;
    std::optional<storage::SettingsStore> m_settings;
};

// Everything left to read from a descriptor.
inline std::string read_all(int fd) {
    std::string content;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(got));
    return content;
}

} // namespace quelvarn::agent_test
