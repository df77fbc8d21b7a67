#pragma once
// A granted folder in a temporary directory with a registry that holds it, for the agent's tests.

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <agent/grants.h>
#include <agent/refusal.h>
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

} // namespace quelvarn::agent_test
