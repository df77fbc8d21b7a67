// libzip, opened on first use: only Word documents need it (lazy_library.h). Without it every
// archive fails to open, with the loader's text as libzip's error.

#include <zip.h>

#include "lazy_library.h"

namespace {
// The soname handed to every forwarder below as the library to open on first use; the trailing 4
// is the ABI major version these declarations are written against.
constexpr char kZip[] = "libzip.so.4";
// The fallback for the three forwarders that return a message (zip_error_strerror, zip_strerror,
// zip_file_strerror), so error reporting still yields readable text when libzip cannot be loaded.
constexpr char kNoZip[] = "cannot load the ZIP library libzip.so.4";
} // namespace

// Each forwarder takes, in order: the library, the return type, the libzip function name, its
// parameter list, the arguments passed on, and the value returned when the library is missing.
// Those fallbacks match libzip's own failure results: nullptr for sources, archives and files, -1
// for counts, indexes, stats and reads, void() for functions with no result. zip_fclose gets 0,
// its success value, because without libzip no file could have been opened. Since
// zip_source_buffer_create and zip_open_from_source yield nullptr, callers take their usual path
// for an archive that will not open.
QUELVARN_FORWARD(kZip, void, zip_error_init, (zip_error_t * error), (error), void())
QUELVARN_FORWARD(kZip, void, zip_error_fini, (zip_error_t * error), (error), void())
QUELVARN_FORWARD(kZip, char const*, zip_error_strerror, (zip_error_t * error), (error), kNoZip)
QUELVARN_FORWARD(kZip, zip_source_t*, zip_source_buffer_create,
                 (void const* data, zip_uint64_t size, int free_data, zip_error_t* error),
                 (data, size, free_data, error), nullptr)
QUELVARN_FORWARD(kZip, void, zip_source_free, (zip_source_t * source), (source), void())
QUELVARN_FORWARD(kZip, zip_t*, zip_open_from_source, (zip_source_t * source, int flags, zip_error_t* error),
                 (source, flags, error), nullptr)
QUELVARN_FORWARD(kZip, void, zip_discard, (zip_t * archive), (archive), void())
QUELVARN_FORWARD(kZip, char const*, zip_strerror, (zip_t * archive), (archive), kNoZip)
QUELVARN_FORWARD(kZip, zip_int64_t, zip_get_num_entries, (zip_t * archive, zip_flags_t flags), (archive, flags), -1)
QUELVARN_FORWARD(kZip, zip_int64_t, zip_name_locate, (zip_t * archive, char const* name, zip_flags_t flags),
                 (archive, name, flags), -1)
QUELVARN_FORWARD(kZip, void, zip_stat_init, (zip_stat_t * status), (status), void())
QUELVARN_FORWARD(kZip, int, zip_stat_index,
                 (zip_t * archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* status),
                 (archive, index, flags, status), -1)
QUELVARN_FORWARD(kZip, zip_file_t*, zip_fopen_index, (zip_t * archive, zip_uint64_t index, zip_flags_t flags),
                 (archive, index, flags), nullptr)
QUELVARN_FORWARD(kZip, zip_int64_t, zip_fread, (zip_file_t * file, void* buffer, zip_uint64_t size),
                 (file, buffer, size), -1)
QUELVARN_FORWARD(kZip, int, zip_fclose, (zip_file_t * file), (file), 0)
QUELVARN_FORWARD(kZip, char const*, zip_file_strerror, (zip_file_t * file), (file), kNoZip)
