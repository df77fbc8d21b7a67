#include <agent/search.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <agent/redaction.h>
#include <core/fd.h>
#include <core/text.h>
#include <test_support/eventually.h>

#include "granted_folder.h"

using namespace quelvarn;
using namespace quelvarn::agent;
namespace fs = std::filesystem;

namespace {

using Search = agent_test::GrantedFolder;

SearchLimits roomy_limits() {
    auto limits = question_run_limits();
    limits.max_hits = 2000;
    return limits;
}

SearchOutcome search_for(GrantRegistry const& registry, SearchRequest const& request,
                         SearchLimits const& limits = roomy_limits(), CancelTest const& cancel = {}) {
    return search_grants(registry, registry.generation(), request, limits, cancel);
}

SearchRequest content(std::string term) {
    SearchRequest request;
    request.content = std::move(term);
    return request;
}

std::vector<std::string> paths_of(SearchOutcome const& outcome) {
    std::vector<std::string> paths;
    for (auto const& hit : outcome.hits)
        paths.push_back(hit.relative_path);
    std::ranges::sort(paths);
    return paths;
}

std::optional<std::vector<LineMatch>> match_text(std::string const& text, SearchRequest const& request,
                                                 SearchCounters& counters, std::uint64_t limit = UINT64_MAX) {
    test::TempDir folder;
    test::write_text_file(folder / "f", text);
    auto fd = core::open_fd(folder / "f", O_RDONLY);
    EXPECT_TRUE(fd.has_value());
    return match_file(fd->get(), request, limit, counters);
}

// The matching rules applied one line at a time, as plainly as they read; the buffered matcher must
// give the same lines and count the same bytes.
std::optional<std::vector<LineMatch>> reference_match(std::string const& text, SearchRequest const& request,
                                                      SearchCounters& counters, std::uint64_t limit) {
    if (text.substr(0, 8192).find('\0') != std::string::npos || text.starts_with("%PDF-"))
        return std::nullopt;
    auto term = request.case_sensitive ? request.content : core::to_lower_full(request.content);
    std::vector<LineMatch> matches;
    RedactionState key;
    std::uint64_t number = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        auto end = text.find('\n', position);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view raw(text.data() + position, end - position);
        position = end;
        counters.bytes_read += raw.size();
        if (counters.bytes_read >= limit)
            break;
        ++number;
        auto line = core::lossy_utf8(raw);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        auto haystack = request.case_sensitive ? line : core::to_lower_full(line);
        auto found = haystack.find(term);
        if (found == std::string::npos) {
            redact_secrets(line, key);
            continue;
        }
        auto at = core::scalar_count(std::string_view(haystack).substr(0, found));
        auto excerpt = [](std::string const& whole, std::size_t match_at) {
            auto length = core::scalar_count(whole);
            if (length <= 400)
                return whole;
            auto start = match_at >= 200 ? match_at - 200 : 0;
            auto skipped = core::first_scalars(whole, start).size();
            return (match_at > 200 ? "\u2026" : "") +
                   std::string(core::first_scalars(std::string_view(whole).substr(skipped), 400)) +
                   (start + 400 < length ? "\u2026" : "");
        };
        // The whole line is redacted; the match stands where the text before it ends once redacted.
        auto before_key = key;
        auto before = redact_secrets(core::first_scalars(line, at), before_key);
        auto redacted = redact_secrets(line, key);
        auto shown = excerpt(redacted, std::min(core::scalar_count(before), core::scalar_count(redacted)));
        matches.push_back({shown, number, redacted != line && shown != excerpt(line, at)});
        if (matches.size() == 50)
            break;
    }
    return matches;
}

} // namespace

TEST(SearchLimits, ClampedToTheirRanges) {
    SearchLimits low{0, 0, 10, 0, 0, 100, 0, 0, true};
    EXPECT_EQ(clamp_limits(low), (SearchLimits{1, 1, 1024, 65536, 1, 500, 500, 1, true}));
    SearchLimits high{999, 9999999, UINT64_MAX, UINT64_MAX, 99999, UINT64_MAX, UINT64_MAX, 99, false};
    EXPECT_EQ(clamp_limits(high), (SearchLimits{64, 500000, 268435456, 4294967296, 2000, 300000, 200000, 24, false}));
    EXPECT_EQ(clamp_limits(question_run_limits()), question_run_limits());
    EXPECT_EQ(clamp_limits(low_memory_limits()), low_memory_limits());
    EXPECT_EQ(low_memory_limits().max_files, 15000u);
    EXPECT_EQ(low_memory_limits().max_total_bytes, 67108864u);
    EXPECT_EQ(low_memory_limits().excerpt_chars, 12000u);
}

TEST(SearchNames, ExtensionsAndStopReasons) {
    struct Case {
        std::string_view name;
        std::string_view extension;
    };
    Case const cases[] = {{"a.MD", "md"}, {".env", ""}, {"a.b.C", "c"}, {"noext", ""}, {"a.", ""}, {"..x", "x"}};
    for (auto const& c : cases)
        EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
    EXPECT_TRUE(has_extension("md", {"rs", "md"}));
    EXPECT_FALSE(has_extension("MD", {"md"}));
    EXPECT_EQ(stop_reason_name(SearchStopReason::AccessRevoked), "access_revoked");
    EXPECT_EQ(stop_reason_name(SearchStopReason::ResultLimit), "hit_result_limit");
    EXPECT_EQ(stop_reason_name(SearchStopReason::TimeLimit), "hit_time_limit");
}

TEST(MatchFile, ExcerptWindowAroundALongLine) {
    std::string line;
    for (int index = 0; index < 1000; ++index)
        line += static_cast<char>('a' + index % 26);
    line.replace(500, 6, "NEEDLE");
    SearchCounters counters;
    auto matches = match_text(line + "\n", content("needle"), counters);
    ASSERT_TRUE(matches.has_value());
    ASSERT_EQ(matches->size(), 1u);
    EXPECT_EQ(matches->front().text, "\u2026" + line.substr(300, 400) + "\u2026");
    EXPECT_EQ(matches->front().line, 1u);
    EXPECT_EQ(counters.bytes_read, 1001u);

    // Near the start: no leading mark.
    std::string early = "xx needle " + std::string(600, 'y');
    auto start = match_text(early, content("needle"), counters);
    EXPECT_EQ(start->front().text, early.substr(0, 400) + "\u2026");
}

TEST(MatchFile, FiftyMatchesAtMostAndBinaryFilesNever) {
    std::string text;
    for (int index = 0; index < 60; ++index)
        text += "match " + std::to_string(index) + "\n";
    SearchCounters counters;
    auto matches = match_text(text, content("MATCH"), counters);
    ASSERT_TRUE(matches.has_value());
    ASSERT_EQ(matches->size(), 50u);
    EXPECT_EQ(matches->back().line, 50u);

    auto binary = match_text("needle\n" + std::string(1, '\0') + "needle\n", content("needle"), counters);
    EXPECT_FALSE(binary.has_value());
    // A PDF is binary however its streams are written; its header elsewhere is text.
    EXPECT_FALSE(
        match_text("%PDF-1.4\n4 0 obj << /Length 44 >> stream\nBT (needle) Tj ET\n", content("needle"), counters)
            .has_value());
    EXPECT_FALSE(match_text("%PDF- needle\n", content("pdf"), counters).has_value());
    EXPECT_EQ(match_text(" %PDF-1.4 needle\n", content("needle"), counters)->size(), 1u);
    // A zero byte after the first 8 KiB does not make the file binary.
    auto late =
        match_text(std::string(9000, 'x') + "\n" + std::string(1, '\0') + " needle\n", content("needle"), counters);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->size(), 1u);
}

TEST(MatchFile, TheByteLimitEndsTheFileAtTheLineThatReachesIt) {
    SearchCounters counters{0, 100, 0};
    // Lines of 10 bytes: the limit of 125 is reached by the third line, which is not examined.
    auto matches = match_text("needle 01\nneedle 02\nneedle 03\nneedle 04\n", content("needle"), counters, 125);
    ASSERT_TRUE(matches.has_value());
    EXPECT_EQ(matches->size(), 2u);
    EXPECT_EQ(counters.bytes_read, 130u);
}

TEST(MatchFile, SecretsAreMaskedWithTheFileKeyState) {
    std::string text = "-----BEGIN PRIVATE KEY-----\nneedle in key\n-----END PRIVATE KEY-----\n"
                       "password = \"needle\";\nplain needle\n";
    SearchCounters counters;
    auto matches = match_text(text, content("needle"), counters);
    ASSERT_TRUE(matches.has_value());
    ASSERT_EQ(matches->size(), 3u);
    EXPECT_EQ((*matches)[0], (LineMatch{std::string(SECRET_MASK), 2, true}));
    EXPECT_EQ((*matches)[1], (LineMatch{"password = \"" + std::string(SECRET_MASK) + "\";", 4, true}));
    EXPECT_EQ((*matches)[2], (LineMatch{"plain needle", 5, false}));
}

// The window around a match is cut from the line redacted whole: a cut that falls between a secret's
// name and its value, or inside a service key after its prefix, shows no part of the secret.
TEST(MatchFile, TheExcerptIsCutFromTheRedactedLine) {
    struct Case {
        std::string_view what;
        std::string head;   // what the window's cut falls right after
        std::string secret; // what follows the cut
    };
    Case const cases[] = {
        {"between name and value", " password", "=hunter2hunter2"},
        {"after the key's prefix", " sk_live_", "4eC39HqLyjWDarjtT1zdp7dc"},
        {"between a user and a password", " curl -u admin", ":hunter2hunter2"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The match starts 200 characters after the cut, so an excerpt cut first would start there.
        std::string line = "url: " + std::string(295, 'x') + c.head;
        auto const cut = line.size();
        line += c.secret + " ";
        line += std::string(cut + 200 - line.size(), 'y') + "needle " + std::string(300, 'z');
        SearchCounters counters;
        auto matches = match_text(line + "\n", content("needle"), counters);
        ASSERT_TRUE(matches.has_value());
        ASSERT_EQ(matches->size(), 1u);
        auto const& excerpt = matches->front();
        EXPECT_NE(excerpt.text.find("needle"), std::string::npos) << excerpt.text;
        EXPECT_EQ(excerpt.text.find(c.secret.substr(1, 8)), std::string::npos) << excerpt.text;
        EXPECT_TRUE(excerpt.redacted);
    }
}

// A stop request is honoured between the lines of a file, not only between files: the file gives what
// it matched so far and the walk ends as cancelled.
TEST(MatchFile, AStopRequestEndsTheFileBetweenLines) {
    std::string text;
    for (int index = 0; index < 400; ++index)
        text += "needle " + std::to_string(index) + "\n";
    SearchCounters counters;
    test::TempDir folder;
    test::write_text_file(folder / "f", text);
    auto fd = core::open_fd(folder / "f", O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    int asked = 0;
    auto matches = match_file(fd->get(), content("needle"), UINT64_MAX, counters, [&] { return ++asked > 3; });
    ASSERT_TRUE(matches.has_value());
    EXPECT_GT(matches->size(), 0u);
    EXPECT_LT(matches->size(), 50u);
}

TEST(MatchFile, EqualsTheLineByLineRules) {
    // Pieces chosen to hit every path: case, non-ASCII (with case mappings that change length),
    // invalid bytes, key blocks, carriage returns, long lines and lines that cross the read buffer.
    std::vector<std::string> const pieces = {
        "needle",
        "NeEdLe",
        "need",
        "le",
        "x",
        " ",
        "\n",
        "\r\n",
        "\r",
        "\u00e9",
        "\u00c9",
        "\u2019",
        "\u0130",
        "\u212a",
        "Ki",
        "n\u00e9edle",
        "\xff",
        "\xc3",
        "-----BEGIN PRIVATE KEY-----\n",
        "-----END PRIVATE KEY-----\n",
        "-----",
        "token=abc",
        "sk_live_12345678",
        "%PDF-1.7\n",
        "  \"name\": \"Authorization\",\n",
        "\"value\": \"needle\"",
        "-----BEGIN RSA PRIVATE KEY----- x -----END RSA PRIVATE KEY-----",
        std::string(500, 'q'),
        "\t",
        std::string(70000, 'z'),
    };
    std::mt19937 random(20240601);
    std::vector<SearchRequest> requests = {content("needle"), content("NEEDLE"),  content("i"),
                                           content("k"),      content("\u00e9e"), content("-----"),
                                           content("\u212a"), content("\u00c9"),  content("ki")};
    for (auto const* term : {"NeEdLe", "\u00c9", "-"}) {
        SearchRequest sensitive = content(term);
        sensitive.case_sensitive = true;
        requests.push_back(sensitive);
    }
    for (int round = 0; round < 60; ++round) {
        std::string text;
        auto count = random() % 400;
        for (unsigned index = 0; index < count; ++index)
            text += pieces[random() % (round % 3 == 0 ? pieces.size() : pieces.size() - 1)];
        for (auto const& request : requests) {
            std::uint64_t limit = round % 4 == 0 ? random() % (text.size() + 2) + 1 : UINT64_MAX;
            SearchCounters got_counters;
            SearchCounters want_counters;
            auto got = match_text(text, request, got_counters, limit);
            auto want = reference_match(text, request, want_counters, limit);
            SCOPED_TRACE(testing::Message() << "round " << round << " term " << request.content);
            ASSERT_EQ(got.has_value(), want.has_value());
            EXPECT_EQ(got_counters.bytes_read, want_counters.bytes_read);
            if (got && want) {
                ASSERT_EQ(got->size(), want->size());
                for (std::size_t index = 0; index < got->size(); ++index)
                    ASSERT_EQ((*got)[index], (*want)[index]) << index;
            }
        }
    }
}

TEST_F(Search, FindsMatchingLinesAndNameOnlyHits) {
    write("a.md", "first\nsome needle here\n");
    write("src/b.rs", "fn needle() {}\n");
    write("src/deep/c.txt", "nothing\n");
    write("node_modules/d.md", "needle\n");
    write("Node_Modules/e.md", "needle\n");
    write("big.md", std::string(2048, 'n') + " needle\n");

    auto limits = roomy_limits();
    limits.max_file_bytes = 1024;
    auto outcome = search_for(registry(), content("NEEDLE"), limits);
    EXPECT_EQ(outcome.stopped_because, SearchStopReason::Finished);
    EXPECT_EQ(paths_of(outcome), (std::vector<std::string>{"Node_Modules/e.md", "a.md", "src/b.rs"}));
    EXPECT_EQ(outcome.files_examined, 5u); // node_modules is never entered; big.md counts
    auto a = std::ranges::find(outcome.hits, "a.md", &SearchHit::relative_path);
    EXPECT_EQ(a->lines, (std::vector<LineMatch>{{"some needle here", 2, false}}));
    EXPECT_EQ(a->grant_id, "g1");
    EXPECT_EQ(a->extension, "md");
    EXPECT_EQ(a->size_bytes, 23u);
    ASSERT_TRUE(a->modified_at.has_value());

    limits.include_noisy = true;
    EXPECT_EQ(search_for(registry(), content("needle"), limits).hits.size(), 4u);

    SearchRequest by_name;
    by_name.name = "B.R";
    by_name.extensions = {"rs"};
    auto named = search_for(registry(), by_name);
    ASSERT_EQ(named.hits.size(), 1u);
    EXPECT_TRUE(named.hits[0].lines.empty());
    EXPECT_EQ(named.bytes_read, 0u);

    SearchRequest recent = content("needle");
    recent.modified_after = INT64_MAX;
    EXPECT_TRUE(search_for(registry(), recent).hits.empty());

    // A PDF is found by its name, never by the syntax in it.
    write("manual.pdf", "%PDF-1.4\n1 0 obj << /Title (needle) >> endobj\n");
    EXPECT_EQ(paths_of(search_for(registry(), content("needle"))),
              (std::vector<std::string>{"Node_Modules/e.md", "a.md", "big.md", "src/b.rs"}));
    SearchRequest manual;
    manual.name = "manual";
    EXPECT_EQ(paths_of(search_for(registry(), manual)), (std::vector<std::string>{"manual.pdf"}));
}

TEST_F(Search, LinksAreNeverFollowed) {
    write("real/file.txt", "needle\n");
    fs::create_symlink(root() / "real/file.txt", root() / "link.txt");
    fs::create_directory_symlink(root() / "real", root() / "linked");
    auto outcome = search_for(registry(), content("needle"));
    EXPECT_EQ(paths_of(outcome), (std::vector<std::string>{"real/file.txt"}));
    EXPECT_EQ(outcome.files_examined, 1u);
}

// While another thread keeps exchanging a folder with a link that leads out of the root, and a file
// with a named pipe, the walk never reports an outside line and never opens the pipe (inotify sees
// every open but one made only to hold the path).
TEST_F(Search, SwapsDuringTheWalkNeverLeakAndNeverOpenAPipe) {
    write("sub/inside.txt", "needle inside\n");
    write("f.txt", "needle in the file\n");
    auto const outside = make_folder("outside");
    test::write_text_file(outside / "secret.txt", "needle outside\n");
    fs::create_directory_symlink(outside, root() / "swap");
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
    core::UniqueFd opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(opens.valid());
    ASSERT_GE(::inotify_add_watch(opens.get(), (root() / "pipe").c_str(), IN_OPEN), 0);

    std::atomic<bool> done = false;
    std::atomic<int> swaps = 0;
    auto exchange = [&](char const* a, char const* b) {
        return ::renameat2(AT_FDCWD, (root() / a).c_str(), AT_FDCWD, (root() / b).c_str(), RENAME_EXCHANGE) == 0;
    };
    std::thread swapper([&] {
        while (!done.load())
            swaps += static_cast<int>(exchange("sub", "swap")) + static_cast<int>(exchange("f.txt", "pipe"));
    });
    int leaks = 0;
    int found = 0;
    // Until the swapper has had its turns and some searches found the file (a busy machine may hold it
    // back for a while), or the patience runs out.
    auto const deadline = std::chrono::steady_clock::now() + test::kPatience;
    for (int round = 0;
         (round < 400 || swaps.load() <= 100 || found == 0) && std::chrono::steady_clock::now() < deadline; ++round) {
        for (auto const& hit : search_for(registry(), content("needle")).hits) {
            found += static_cast<int>(hit.lines.size());
            for (auto const& line : hit.lines)
                leaks += static_cast<int>(line.text == "needle outside");
        }
    }
    done = true;
    swapper.join();
    EXPECT_EQ(leaks, 0);
    char events[4096];
    EXPECT_LT(::read(opens.get(), events, sizeof events), 0) << "the pipe was opened";
    EXPECT_GT(swaps.load(), 100);
    EXPECT_GT(found, 0);
}

TEST_F(Search, LimitsEndTheWalk) {
    for (int index = 0; index < 5; ++index)
        write("f" + std::to_string(index) + ".txt", "needle\n");
    write("d1/d2/deep.txt", "needle\n");

    auto limits = roomy_limits();
    limits.max_files = 0; // acts as 1
    auto files = search_for(registry(), content("needle"), limits);
    EXPECT_EQ(files.stopped_because, SearchStopReason::FileLimit);
    EXPECT_EQ(files.files_examined, 1u);

    limits = roomy_limits();
    limits.max_hits = 2;
    auto hits = search_for(registry(), content("needle"), limits);
    EXPECT_EQ(hits.stopped_because, SearchStopReason::ResultLimit);
    EXPECT_EQ(hits.hits.size(), 2u);

    limits = roomy_limits();
    limits.max_depth = 0; // acts as 1: d1 is entered, d2 is not
    auto shallow = search_for(registry(), content("needle"), limits);
    EXPECT_EQ(shallow.stopped_because, SearchStopReason::Finished);
    EXPECT_EQ(shallow.hits.size(), 5u);

    auto cancelled = search_for(registry(), content("needle"), roomy_limits(), [] { return true; });
    EXPECT_EQ(cancelled.stopped_because, SearchStopReason::Cancelled);
    EXPECT_TRUE(cancelled.hits.empty());

    // A stale generation is revoked access before anything is read.
    auto stale = search_grants(registry(), registry().generation() - 1, content("needle"), roomy_limits(), {});
    EXPECT_EQ(stale.stopped_because, SearchStopReason::AccessRevoked);
    EXPECT_EQ(stale.files_examined, 0u);
}

TEST_F(Search, ShouldStopChecksInOrder) {
    auto const start = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    auto limits = roomy_limits();
    SearchCounters full{limits.max_files, limits.max_total_bytes, limits.max_hits};
    auto generation = registry().generation();
    EXPECT_EQ(should_stop(
                  registry(), generation + 1, [] { return true; }, start, 1000, full, limits),
              SearchStopReason::AccessRevoked);
    EXPECT_EQ(should_stop(
                  registry(), generation, [] { return true; }, start, 1000, full, limits),
              SearchStopReason::Cancelled);
    EXPECT_EQ(should_stop(registry(), generation, {}, start, 1000, full, limits), SearchStopReason::TimeLimit);
    auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(should_stop(registry(), generation, {}, now, 60000, full, limits), SearchStopReason::FileLimit);
    EXPECT_EQ(should_stop(registry(), generation, {}, now, 60000, {0, full.bytes_read, full.hits}, limits),
              SearchStopReason::ByteLimit);
    EXPECT_EQ(should_stop(registry(), generation, {}, now, 60000, {0, 0, full.hits}, limits),
              SearchStopReason::ResultLimit);
    EXPECT_EQ(should_stop(registry(), generation, {}, now, 60000, {}, limits), std::nullopt);
}

TEST_F(Search, AReloadDuringTheWalkRevokesAccess) {
    for (int index = 0; index < 50; ++index)
        write("f" + std::to_string(index) + ".txt", "needle\n");
    int checks = 0;
    // The cancel test runs inside the walk's checks; the reload lands between two of them.
    auto outcome = search_for(registry(), content("needle"), roomy_limits(), [&] {
        if (++checks == 10)
            registry().replace(registry().snapshot());
        return false;
    });
    EXPECT_EQ(outcome.stopped_because, SearchStopReason::AccessRevoked);
    EXPECT_LT(outcome.hits.size(), 50u);
}

TEST_F(Search, RefusedNamesAreCountedButNeverRead) {
    write("con/inside.txt", "needle\n");
    write("a:b.txt", "needle\n");
    write("ok.txt", "needle\n");
    auto outcome = search_for(registry(), content("needle"));
    EXPECT_EQ(paths_of(outcome), (std::vector<std::string>{"ok.txt"}));
    EXPECT_EQ(outcome.files_examined, 3u);
}

// A guessed plan tries its next words while nothing is found, then the first word in file names.
TEST_F(Search, AGuessedTermThatFindsNothingIsFollowedByTheNextOnes) {
    write("inventory.txt", "Boat club inventory\nThe spare key for the boat shed is kept by the treasurer\n");
    write("invoice-2024.txt", "nothing relevant\n");
    write("notes.md", "minutes of the meeting\n");
    auto const generation = registry().generation();
    struct Case {
        std::string_view question;
        std::vector<std::string> retries; // what each walk after the first searched for
        std::vector<std::string> paths;
        std::uint64_t walks;
        std::string explanation; // "" for the plan's own
    };
    Case const cases[] = {
        {"Who keeps the spare key for the boat shed?",
         {"spare"},
         {"inventory.txt"},
         2,
         "No exact term was given. Nothing contained \u201ckeeps\u201d, so this searched for \u201cspare\u201d, which "
         "found the files. Naming a function, a file or a phrase in quotes finds more."},
        {"where is the invoice",
         {"invoice"},
         {"invoice-2024.txt"},
         2,
         "No exact term was given. Nothing contained \u201cinvoice\u201d, so this looked for \u201cinvoice\u201d in "
         "file names, which found the files. Naming a function, a file or a phrase in quotes finds more."},
        {"zebra giraffe okapi lion tiger puma",
         {"giraffe", "okapi", "lion", "zebra"},
         {},
         5,
         "No exact term was given. Nothing contained \u201czebra\u201d, \u201cgiraffe\u201d, \u201cokapi\u201d or "
         "\u201clion\u201d, and no file name held \u201czebra\u201d. Naming a function, a file or a phrase in quotes "
         "finds more."},
        // The explanation says which file types were searched.
        {"zebra in my pdf",
         {"zebra"},
         {},
         2,
         "No exact term was given. Nothing contained \u201czebra\u201d, and no file name held \u201czebra\u201d. "
         "Naming a function, a file or a phrase in quotes finds more. Only .pdf files were searched."},
        {"where are the minutes", {}, {"notes.md"}, 1, ""},
        {"where is \"zebra\"", {}, {}, 1, ""}, // exact: no retry
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.question);
        auto const plan = plan_search(c.question);
        std::vector<std::string> retries;
        auto searched =
            search_with_fallback(registry(), generation, plan, roomy_limits(), {}, [&](SearchRequest const& request) {
                EXPECT_EQ(request.extensions, plan.request.extensions);
                retries.push_back(request.content + request.name);
            });
        EXPECT_EQ(retries, c.retries);
        EXPECT_EQ(paths_of(searched.outcome), c.paths);
        EXPECT_EQ(searched.outcome.files_examined, 3 * c.walks); // the counters of every walk
        EXPECT_EQ(searched.explanation, c.explanation.empty() ? plan.explanation : c.explanation);
    }

    auto found = search_with_fallback(registry(), generation, plan_search("Who keeps the spare key for the boat shed?"),
                                      roomy_limits(), {});
    ASSERT_EQ(found.outcome.hits.size(), 1u);
    EXPECT_EQ(found.outcome.hits[0].lines,
              (std::vector<LineMatch>{{"The spare key for the boat shed is kept by the treasurer", 2, false}}));
    auto by_name = search_with_fallback(registry(), generation, plan_search("the invoice"), roomy_limits(), {});
    ASSERT_EQ(by_name.outcome.hits.size(), 1u);
    EXPECT_TRUE(by_name.outcome.hits[0].lines.empty());
    EXPECT_GT(by_name.outcome.bytes_read, 0u);
}

TEST_F(Search, AWalkEndedByALimitIsNotRetried) {
    write("a.txt", "nothing\n");
    write("b.txt", "nothing\n");
    auto limits = roomy_limits();
    limits.max_files = 1;
    int retries = 0;
    auto searched = search_with_fallback(registry(), registry().generation(), plan_search("zebra giraffe"), limits, {},
                                         [&](SearchRequest const&) { ++retries; });
    EXPECT_EQ(retries, 0);
    EXPECT_EQ(searched.outcome.stopped_because, SearchStopReason::FileLimit);
    EXPECT_EQ(searched.explanation, plan_search("zebra giraffe").explanation);
}
