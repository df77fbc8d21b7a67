// PDF text: extract_pdf in this process next to `pdftotext FILE -` on the same 300-page PDF in
// alternating pairs (target: a speed ratio of at least 0.9), the round trip of the same PDF through the
// worker child, and the fixed cost of a one-page PDF in this process, through the worker stand-in and,
// when it is built, through quelvarn-desktop (reported only: starting that program costs its dynamic
// linking).
//
// Long text: `quelvarn-desktop document read` of a 60 MB text next to `iconv -c -f utf-8 -t utf-8 FILE |
// wc -w` in alternating pairs (targets: at most 1.5 times their time, under 64 MiB peak); without the
// program, read_document in this process stands in for it.
//
// The PDFs are made at start with cairo, one DejaVu Sans text page after another; the text is prose
// made here, with a few non-ASCII words.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <bench/child_run.h>
#include <bench/pairs.h>
#include <bench/run_times.h>
#include <bench/scratch_folder.h>
#include <bench/text_pdf.h>
#include <documents/document_text.h>
#include <documents/pdf_worker.h>

#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using quelvarn::documents::PdfMode;
using quelvarn::documents::PdfResult;

constexpr std::size_t kLongTextBytes = 60'000'000;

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
BENCHMARK(worker_child)->Arg(300)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
void desktop_child(benchmark::State& state) {
    if (*QUELVARN_BENCH_DESKTOP == '\0') {
        state.SkipWithError("this build has no quelvarn-desktop");
        return;
    }
    through_child(state, QUELVARN_BENCH_DESKTOP);
}
BENCHMARK(desktop_child)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

bool pdf_row(int pairs) {
    auto const pdf = pdf_with_pages(300);
    quelvarn::bench::Side ours{{}, [&] { return has_text(quelvarn::documents::extract_pdf(pdf, PdfMode::Text)); }};
    auto const theirs = quelvarn::bench::shell_side("pdftotext '" + pdf.string() + "' - >/dev/null");
    return quelvarn::bench::compare_in_pairs("300-page PDF: extract_pdf against pdftotext",
                                             "PDF text, speed of pdftotext / ours", ours, theirs, pairs,
                                             quelvarn::bench::RatioKind::Speed, quelvarn::bench::Target::at_least(0.9));
}

// About 60 MB of prose lines in paragraphs, one word in eight not ASCII.
fs::path long_text() {
    auto path = bench_folder() / "long.txt";
    if (fs::exists(path))
        return path;
    constexpr std::array<std::string_view, 16> kWords = {
        "the",  "report", "covers", "sales", "über",    "every", "region", "and",
        "café", "notes",  "rose",   "naïve", "figures", "with",  "Grüße",  "quarter",
    };
    std::mt19937 random(60);
    std::string text;
    text.reserve(kLongTextBytes + 128);
    while (text.size() < kLongTextBytes) {
        for (int line = 0; line < 6; ++line) {
            for (int word = 0; word < 11; ++word) {
                text += kWords[random() % kWords.size()];
                text += word == 10 ? '\n' : ' ';
            }
        }
        text += '\n';
    }
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

bool long_text_row(int pairs) {
    auto const text = long_text();
    std::vector<double> peaks;
    quelvarn::bench::Side ours{{}, [&] {
#ifdef QUELVARN_BENCH_DESKTOP
                                   // The program's own data folder below the bench folder, made by the warm-up.
                                   auto const home = bench_folder() / "home";
                                   auto usage = quelvarn::bench::wait_child(
                                       quelvarn::bench::start_child(
                                           {QUELVARN_BENCH_DESKTOP, "document", "read", text.string()},
                                           quelvarn::platform::environment_with(
                                               {{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}})),
                                       "document read");
                                   if (usage)
                                       peaks.push_back(usage->peak_mib);
                                   return usage.has_value();
#else
                                   return quelvarn::documents::read_document(text).has_value();
#endif
                               }};
    auto const theirs =
        quelvarn::bench::shell_side("iconv -c -f utf-8 -t utf-8 '" + text.string() + "' | wc -w >/dev/null");
    if (!quelvarn::bench::compare_in_pairs("60 MB text: document read against iconv | wc -w",
                                           "document read of 60 MB / iconv | wc -w", ours, theirs, pairs,
                                           quelvarn::bench::RatioKind::Time, quelvarn::bench::Target::at_most(1.5)))
        return false;
    if (!peaks.empty()) {
        std::printf("  peak MiB     %s\n", quelvarn::bench::shown(quelvarn::bench::spread(peaks), 1).c_str());
        quelvarn::bench::report_figure("document read of 60 MB, peak MiB", quelvarn::bench::spread(peaks).high,
                                       quelvarn::bench::Target::at_most(64));
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    quelvarn::bench::RunTimes reporter;
    quelvarn::bench::run_benchmarks(argc, argv, reporter);
    std::map<std::string, double> times;
    for (auto const& [name, nanoseconds] : reporter.real_ns)
        times[name] = nanoseconds / 1e6;
    auto const ours = times["in_process/300/real_time"];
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
    bool const pdf = pdf_row(7);
    bool const text = long_text_row(7);
    quelvarn::bench::remove_scratch_folder("documents");
    return pdf && text ? 0 : 1;
}
