#pragma once
// The descriptor-relative file-system steps that the jail and the folder walk share. Nothing here
// follows a link: folders are opened one component at a time from their parent's descriptor and
// files are reached as bare path handles before anything reads them.

#include <filesystem>

#include <sys/stat.h>

#include <agent/jail.h>

namespace quelvarn::agent::detail {

FileIdentity identity_of(struct stat const& status);

// "{path}: {system error}" as the unreachable refusal.
Refusal unreachable_at(std::filesystem::path const& path, int error_number);

enum class FolderAccess { PathOnly, Listable };

// The granted root as a folder, not following a link; outside_grant when it is a link or no longer
// carries its canonical name (a parent was swapped for a link).
JailResult<core::UniqueFd> open_grant_root(std::filesystem::path const& root, FolderAccess access);

// The folder `name` inside `folder`, which must still be the folder `expected` describes.
JailResult<core::UniqueFd> open_folder_at(int folder, std::string const& name, FileIdentity expected,
                                          FolderAccess access, std::filesystem::path const& shown);

// The folder `name` inside `folder`, open for listing. The open itself refuses a link and anything
// that is not a folder, so no status call is needed before it: for a walk that goes by the listing's
// own entry types.
JailResult<core::UniqueFd> open_listable_child(int folder, char const* name, std::filesystem::path const& shown);

// /proc/self/fd as an open folder, for a caller that reopens many files; invalid when it cannot be
// opened (each reopen then goes by the whole path).
core::UniqueFd open_proc_fd_folder();

// The ordinary file `name` inside `folder` opened for reading: reached first as a bare path handle,
// checked (against `expected` when given, then for a link and for an ordinary file) and only then
// reopened through /proc/self/fd (`proc_fds`, from open_proc_fd_folder, spares walking that path
// each time), so a pipe or device put in its place is never opened. `opened` receives the status of
// what was opened.
JailResult<core::UniqueFd> open_ordinary_at(int folder, char const* name, std::filesystem::path const& shown,
                                            FileIdentity const* expected, struct stat* opened, int proc_fds = -1);

} // namespace quelvarn::agent::detail
