// PDF text: extract_pdf in this process next to `pdftotext FILE -` on the same 300-page PDF (target: a
// speed ratio of at least 0.9), the round trip of the same PDF through the worker child, and the fixed
// cost of a one-page PDF in this process, through the worker stand-in and, when it is built, through
// quelvarn-desktop (reported only: starting that program costs its dynamic linking).
//
// The PDFs are made at start with cairo, one DejaVu Sans text page after another.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <unistd.h>

#include <bench/run_times.h>
#include <bench/scratch_folder.h>
#include <bench/text_pdf.h>
#include <documents/pdf_worker.h>

#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using quelvarn::documents::PdfMode;
using quelvarn::documents::PdfResult;

fs::path bench_folder() {
    return quelvarn::bench::scratch_folder("documents");
}

fs::path pdf_with_pages(int pages) {
    return quelvarn::bench::text_pdf(bench_folder(), pages);
}

bool has_text(PdfResult const& result) {
    auto const* pages = std::get_if<std::vector<std::string>>(&result);
    return pages && !pages->empty() && !pages->front().empty();
}

std::vector<std::string> worker_args(fs::path const& pdf) {
    return {std::string(quelvarn::documents::kPdfWorkerWord), "text", pdf.string()};
}

void in_process(benchmark::State& state) {
    auto const pdf = pdf_with_pages(static_cast<int>(state.range(0)));
    for (auto _ : state)
        if (!has_text(quelvarn::documents::extract_pdf(pdf, PdfMode::Text)))
            state.SkipWithError("no text");
}

void pdftotext(benchmark::State& state) {
    auto const command = "pdftotext '" + pdf_with_pages(static_cast<int>(state.range(0))).string() + "' - >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("pdftotext failed");
}

void through_child(benchmark::State& state, fs::path const& program) {
    auto const args = worker_args(pdf_with_pages(static_cast<int>(state.range(0))));
    for (auto _ : state)
        if (!has_text(
                quelvarn::documents::run_pdf_worker_with(program, args, quelvarn::documents::kPdfWorkerTimeLimit)))
            state.SkipWithError("no text through the child");
}

void worker_child(benchmark::State& state) {
    through_child(state, QUELVARN_BENCH_PDF_WORKER);
}

BENCHMARK(in_process)->Arg(300)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pdftotext)->Arg(300)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(worker_child)->Arg(300)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
void desktop_child(benchmark::State& state) {
    if (*QUELVARN_BENCH_DESKTOP == '\0') {
        state.SkipWithError("this build has no quelvarn-desktop");
        return;
    }
    through_child(state, QUELVARN_BENCH_DESKTOP);
}
BENCHMARK(desktop_child)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    quelvarn::bench::RunTimes reporter;
    quelvarn::bench::run_benchmarks(argc, argv, reporter);
    std::map<std::string, double> times;
    for (auto const& [name, nanoseconds] : reporter.real_ns)
        times[name] = nanoseconds / 1e6;
    auto const ours = times["in_process/300/real_time"];
    auto const theirs = times["pdftotext/300/real_time"];
    if (ours > 0 && theirs > 0)
        std::printf("300-page PDF: extract_pdf %.1f ms, pdftotext %.1f ms, speed ratio %.2f (target >= 0.9)\n", ours,
                    theirs, theirs / ours);
    auto const child = times["worker_child/300/real_time"];
    if (ours > 0 && child > 0)
        std::printf("300-page PDF through the worker child: %.1f ms (%.1f ms more than in this process)\n", child,
                    child - ours);
    auto const one = times["in_process/1/real_time"];
    auto const one_child = times["worker_child/1/real_time"];
    if (one > 0 && one_child > 0)
        std::printf("one-page PDF: %.2f ms in this process, %.2f ms through the worker stand-in (fixed cost %.2f ms)\n",
                    one, one_child, one_child - one);
    auto const desktop = times["desktop_child/1/real_time"];
    if (one > 0 && desktop > 0)
        std::printf("one-page PDF through quelvarn-desktop: %.1f ms (fixed cost %.1f ms, no target)\n", desktop,
                    desktop - one);
    quelvarn::bench::remove_scratch_folder("documents");
    return 0;
}
