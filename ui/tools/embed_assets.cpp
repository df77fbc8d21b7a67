// quelvarn-embed-assets <page folder> <output .cpp> <function name>
#include <cstdio>

#include <fmt/format.h>

#include <core/fd.h>

#include "asset_bundle.h"

int main(int argc, char** argv) {
    using namespace quelvarn;
    if (argc != 4) {
        fmt::print(stderr, "usage: quelvarn-embed-assets <page folder> <output .cpp> <function name>\n");
        return 2;
    }
    auto files = ui::bundle::collect_page_files(argv[1]);
    if (!files) {
        fmt::print(stderr, "quelvarn-embed-assets: {}\n", files.error().display());
        return 1;
    }
    auto source = ui::bundle::generate_asset_source(*files, argv[3]);
    if (!source) {
        fmt::print(stderr, "quelvarn-embed-assets: {}\n", source.error().display());
        return 1;
    }
    // An unchanged source is left as it is, so that a page built again to the same bytes (or this
    // tool relinked) compiles and links nothing further.
    if (auto existing = core::read_file(argv[2]); existing && *existing == *source)
        return 0;
    if (auto written = core::write_file_atomic(argv[2], *source); !written) {
        fmt::print(stderr, "quelvarn-embed-assets: {}\n", written.error().display());
        return 1;
    }
    return 0;
}
