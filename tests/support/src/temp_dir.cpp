/*
 * Filesystem and environment helpers for tests. TempDir creates a unique folder and deletes it,
 * with its contents, on destruction. write_text_file and read_text_file move raw bytes. ScopedEnv
 * sets or unsets a variable and restores its earlier state at scope exit.
 */
#include <test_support/temp_dir.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quelvarn::test {

TempDir::TempDir() {
    auto pattern = (std::filesystem::temp_directory_path() / "quelvarn-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed and
    // afterwards kept as the path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Adds owner permissions back on the root folder before deleting, so a test that left it
    // read-only does not block removal. Errors are swallowed so the destructor never throws.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(m_path, ignored);
}

void write_text_file(std::filesystem::path const& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    // Binary mode writes the bytes unchanged, and trunc replaces any existing file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_text_file(std::filesystem::path const& path) {
    // A file that cannot be opened yields an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

ScopedEnv::ScopedEnv(char const* name, char const* value)
    : m_name(name) {
    char const* old = std::getenv(name);
    // Recording presence separately keeps an empty-valued variable distinct from an unset one when
    // restoring.
    m_had_value = old != nullptr;
    if (old)
        m_old_value = old;
    // A null value unsets the variable for the scope.
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    // Restores the saved value, or removes the variable if it was unset before.
    if (m_had_value)
        setenv(m_name.c_str(), m_old_value.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

} // namespace quelvarn::test
