// `quelvarn-desktop document read FILE` as a whole process against the tool a user would run on the
// same file, in alternating pairs, each row with its figure and target:
//   - a 300-page PDF against `pdftotext FILE -` (target: at most 1.3 times its time);
//   - a 3,000-page PDF against `pdftotext -l N FILE -`, where page N holds the end of the kept text
//     (document read renders no page after it, so neither side does) (target: at most 1.1 times);
//   - a 60 MB text against `iconv -c -f utf-8 -t utf-8 | wc -w` over the bytes of the kept text
//     (target: at most 1.5 times, under 64 MiB peak).
// Both sides of a PDF pair run on one processor (each uses one at a time); the text row's peer is a
// pipeline of two programs, so its pairs run where the system puts them.
// Diagnostics without targets, from Google Benchmark: extract_pdf in this process, a round trip through
// the worker program, and the executable's own worker role on one page.
//
// The PDFs are made at start with cairo, one DejaVu Sans text page after another ("Page P, line L: …").

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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
using quelvarn::bench::Side;
using quelvarn::bench::Target;
using quelvarn::documents::PdfMode;
using quelvarn::documents::PdfResult;

constexpr std::size_t kLongTextBytes = 60'000'000;
constexpr int kPairs = 9;

fs::path bench_folder() {
    return quelvarn::bench::scratch_folder("documents");
}

fs::path pdf_with_pages(int pages) {
    return quelvarn::bench::text_pdf(bench_folder(), pages);
}

std::string quoted(fs::path const& path) {
    return "'" + path.string() + "'";
}

bool has_text(PdfResult const& result) {
    auto const* pages = std::get_if<std::vector<std::string>>(&result);
    return pages && !pages->empty() && !pages->front().empty();
}

// --- diagnostics

void in_process(benchmark::State& state) {
    auto const pdf = pdf_with_pages(static_cast<int>(state.range(0)));
    for (auto _ : state)
        if (!has_text(quelvarn::documents::extract_pdf(pdf, PdfMode::Text)))
            state.SkipWithError("no text");
}

void through_child(benchmark::State& state, fs::path const& program) {
    std::vector<std::string> const args = {std::string(quelvarn::documents::kPdfWorkerWord), "text",
                                           pdf_with_pages(static_cast<int>(state.range(0))).string()};
    for (auto _ : state)
        if (!has_text(
                quelvarn::documents::run_pdf_worker_with(program, args, quelvarn::documents::kPdfWorkerTimeLimit)))
            state.SkipWithError("no text through the child");
}

void worker_program(benchmark::State& state) {
    through_child(state, QUELVARN_BENCH_PDF_WORKER);
}

void executable_worker_role(benchmark::State& state) {
    if (*QUELVARN_BENCH_DESKTOP == '\0') {
        state.SkipWithError("this build has no quelvarn-desktop");
        return;
    }
    through_child(state, QUELVARN_BENCH_DESKTOP);
}

BENCHMARK(in_process)->Arg(300)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(worker_program)->Arg(300)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(executable_worker_role)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void print_diagnostics(quelvarn::bench::RunTimes const& reporter) {
    auto time = [&](std::string const& name) {
        auto const found = reporter.real_ns.find(name + "/real_time");
        return found == reporter.real_ns.end() ? 0.0 : found->second / 1e6;
    };
    auto const ours = time("in_process/300");
    auto const child = time("worker_program/300");
    if (ours > 0 && child > 0)
        std::printf("diagnostic: 300-page PDF through the worker program %.1f ms, %.1f ms more than in this process\n",
                    child, child - ours);
    auto const one = time("in_process/1");
    auto const one_child = time("worker_program/1");
    auto const one_role = time("executable_worker_role/1");
    if (one > 0 && one_child > 0)
        std::printf("diagnostic: one-page PDF %.2f ms in this process, %.2f ms through the worker program\n", one,
                    one_child);
    if (one > 0 && one_role > 0)
        std::printf("diagnostic: one-page PDF through the executable's worker role %.2f ms\n", one_role);
}

// --- whole commands against their peers

// `quelvarn-desktop document read FILE` with the program's data folder below the bench folder (made
// by the warm-up run), as a user runs it; its peak resident memory goes to `peaks` when given.
Side document_read(fs::path const& file, std::vector<double>* peaks = nullptr) {
    auto const home = bench_folder() / "home";
    return {{}, [=] {
                auto usage = quelvarn::bench::wait_child(
                    quelvarn::bench::start_child(
                        {QUELVARN_BENCH_DESKTOP, "document", "read", file.string()},
                        quelvarn::platform::environment_with(
                            {{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}})),
                    "document read " + file.filename().string());
                if (usage && peaks)
                    peaks->push_back(usage->peak_mib);
                return usage.has_value();
            }};
}

// The number of pages a reader of the kept text renders: text mode hands back the pages it read,
// each ending with its form feed.
std::optional<int> kept_pages(fs::path const& pdf) {
    auto const result = quelvarn::documents::extract_pdf(pdf, PdfMode::Text);
    if (!has_text(result))
        return std::nullopt;
    auto const& text = std::get<std::vector<std::string>>(result).front();
    return static_cast<int>(std::count(text.begin(), text.end(), '\f'));
}

// The rows of whole commands: their figure names and targets.
constexpr char kShortPdfFigure[] = "document read of a 300-page PDF / pdftotext";
constexpr char kLongPdfFigure[] = "document read of a 3,000-page PDF / pdftotext of its kept pages";
constexpr char kTextFigure[] = "document read of a 60 MB text / iconv | wc -w of its kept bytes";
constexpr char kTextPeakFigure[] = "document read of a 60 MB text, peak MiB";
constexpr Target kShortPdfTarget = Target::at_most(1.3);
constexpr Target kLongPdfTarget = Target::at_most(1.1);
constexpr Target kTextTarget = Target::at_most(1.5);
constexpr Target kTextPeakTarget = Target::at_most(64);

bool pdf_rows(int pairs) {
    auto const short_pdf = pdf_with_pages(300);
    bool const short_row = quelvarn::bench::compare_in_pairs(
        "300-page PDF: document read against pdftotext FILE -", kShortPdfFigure, document_read(short_pdf),
        quelvarn::bench::shell_side("pdftotext " + quoted(short_pdf) + " - >/dev/null"), pairs,
        quelvarn::bench::RatioKind::Time, kShortPdfTarget, quelvarn::bench::Placement::SameProcessor);

    auto const long_pdf = pdf_with_pages(3000);
    auto const last_page = kept_pages(long_pdf);
    if (!last_page) {
        quelvarn::bench::report_not_measured(kLongPdfFigure, kLongPdfTarget, "the 3,000-page PDF gave no text");
        return false;
    }
    auto const title = "3,000-page PDF: document read against pdftotext -l " + std::to_string(*last_page) +
                       " FILE - (the pages that hold the kept text)";
    bool const long_row = quelvarn::bench::compare_in_pairs(
        title, kLongPdfFigure, document_read(long_pdf),
        quelvarn::bench::shell_side("pdftotext -l " + std::to_string(*last_page) + " " + quoted(long_pdf) +
                                    " - >/dev/null"),
        pairs, quelvarn::bench::RatioKind::Time, kLongPdfTarget, quelvarn::bench::Placement::SameProcessor);
    return short_row && long_row;
}

// About 60 MB of prose lines in paragraphs, one word in eight not ASCII. The text is written already
// normalised, so the kept text is the file's first bytes.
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

// The file's bytes that the kept text is made of, as a file of their own; nothing when the kept text
// is not the start of the file.
std::optional<fs::path> kept_bytes(fs::path const& text) {
    auto document = quelvarn::documents::read_document(text);
    if (!document)
        return std::nullopt;
    std::ifstream in(text, std::ios::binary);
    std::string start(document->text.size(), '\0');
    in.read(start.data(), static_cast<std::streamsize>(start.size()));
    if (start != document->text)
        return std::nullopt;
    auto path = bench_folder() / "kept.txt";
    std::ofstream(path, std::ios::binary) << start;
    return path;
}

bool long_text_row(int pairs) {
    auto const text = long_text();
    auto const kept = kept_bytes(text);
    if (!kept) {
        auto const why = "the 60 MB text's kept text is not the start of the file";
        quelvarn::bench::report_not_measured(kTextFigure, kTextTarget, why);
        quelvarn::bench::report_not_measured(kTextPeakFigure, kTextPeakTarget, why);
        return false;
    }
    std::vector<double> peaks;
    if (!quelvarn::bench::compare_in_pairs(
            "60 MB text: document read against iconv | wc -w over the kept bytes", kTextFigure,
            document_read(text, &peaks),
            quelvarn::bench::shell_side("iconv -c -f utf-8 -t utf-8 " + quoted(*kept) + " | wc -w >/dev/null"), pairs,
            quelvarn::bench::RatioKind::Time, kTextTarget)) {
        quelvarn::bench::report_not_measured(kTextPeakFigure, kTextPeakTarget, "a run of the 60 MB text failed");
        return false;
    }
    std::printf("  peak MiB     %s\n", quelvarn::bench::shown(quelvarn::bench::spread(peaks), 1).c_str());
    quelvarn::bench::report_figure(kTextPeakFigure, quelvarn::bench::spread(peaks).high, kTextPeakTarget);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    quelvarn::bench::RunTimes reporter;
    quelvarn::bench::run_benchmarks(argc, argv, reporter);
    print_diagnostics(reporter);
    bool ok = true;
    if (*QUELVARN_BENCH_DESKTOP == '\0') {
        auto const why = "this build has no quelvarn-desktop";
        quelvarn::bench::report_not_measured(kShortPdfFigure, kShortPdfTarget, why);
        quelvarn::bench::report_not_measured(kLongPdfFigure, kLongPdfTarget, why);
        quelvarn::bench::report_not_measured(kTextFigure, kTextTarget, why);
        quelvarn::bench::report_not_measured(kTextPeakFigure, kTextPeakTarget, why);
        ok = false;
    } else {
        ok = pdf_rows(kPairs) && ok;
        ok = long_text_row(kPairs) && ok;
    }
    quelvarn::bench::remove_scratch_folder("documents");
    return ok ? 0 : 1;
}
