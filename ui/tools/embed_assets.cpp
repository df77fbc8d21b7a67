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
    if (auto written = core::write_file_atomic(argv[2], *source); !written) {
        fmt::print(stderr, "quelvarn-embed-assets: {}\n", written.error().display());
        return 1;
    }
    return 0;
}
