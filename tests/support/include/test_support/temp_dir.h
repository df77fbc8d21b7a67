#pragma once
// Test helpers shared by every module's tests.

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <core/error.h>

namespace quelvarn::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

void write_text_file(std::filesystem::path const& path, std::string_view content);
std::string read_text_file(std::filesystem::path const& path);

// Sets an environment variable for one scope and restores the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(char const* name, char const* value); // value nullptr unsets
    ~ScopedEnv();
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    std::string m_name;
    bool m_had_value;
    std::string m_old_value;
};

} // namespace quelvarn::test

namespace quelvarn::core {
// gtest prints a failure by its display text.
inline void PrintTo(CoreError const& error, std::ostream* out) {
    *out << error.display();
}
} // namespace quelvarn::core

// Prints the failure's display text when a Result holds an error.
template <typename T>::testing::AssertionResult is_ok(quelvarn::core::Result<T> const& result) {
    if (result.has_value())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.error().display();
}
