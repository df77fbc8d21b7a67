/*
 * Tests for planning a document task: the token budget a context leaves, splitting text into
 * chunks, choosing passes and coverage, reading and writing JSON, and re-cutting chunks that a
 * tokenizer measures as too large. Chunks are packed from paragraphs, then lines, then runs of
 * whole characters, up to a weight limit. plan_passes picks which chunks are sent, and coverage
 * reports whether the whole text was read. DenseTokenizer and inline TokenCounters count more or
 * fewer tokens than the estimate, so tests can check that measured plans fit the context. They
 * also check that split_planned_chunk updates numbering and coverage.
 */
#include <documents/task_plan.h>

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>
#include <test_support/fixture_text.h>
#include <test_support/temp_dir.h>

#include <core/text.h>
#include <documents/document_text.h>
#include <documents/task_prompts.h>

using namespace quelvarn::documents;
using quelvarn::core::scalar_count;
using quelvarn::test::repeat;

namespace {

// Leaves the text empty; each test sets it afterwards.
DocumentTaskInput input_for(DocumentTask task, std::string language, std::uint32_t context, std::string input = {}) {
    DocumentTaskInput value;
    value.name = "report.txt";
    value.task = task;
    value.language = std::move(language);
    value.context_length = context;
    value.input = std::move(input);
    return value;
}

std::vector<std::string> texts_of(std::vector<DocumentChunk> const& chunks) {
    std::vector<std::string> texts;
    for (auto const& chunk : chunks)
        texts.push_back(chunk.text);
    return texts;
}

// A tokenizer that makes `density` tokens of each unit of weight, and counts how often it is asked.
struct DenseTokenizer {
    // At 0.25 one token covers four weight units, which agrees with the estimate; higher values
    // make text denser than planned.
    double density = 0.25; // what the estimate assumes
    // When false, every call returns nullopt but is still counted, so the call bound can be
    // checked without measurements.
    bool can_count = true;
    std::size_t calls = 0;

    TokenCounter counter() {
        return [this](std::string_view text) -> std::optional<std::uint32_t> {
            ++calls;
            if (!can_count)
                return std::nullopt;
            // Rounds up, so 600 weight at 0.34 gives ceil(204.0) = 204 tokens.
            return static_cast<std::uint32_t>(std::ceil(static_cast<double>(text_weight(text)) * density));
        };
    }
};

std::vector<DocumentChunk> equal_chunks(std::size_t count) {
    std::vector<DocumentChunk> chunks;
    for (std::size_t index = 0; index < count; ++index)
        chunks.push_back({"chunk", index + 1, 2});
    return chunks;
}

} // namespace

TEST(TaskBudget, WorkedFigures) {
    struct Case {
        DocumentTaskInput input;
        std::size_t system_characters;
        std::size_t user_characters;
        TaskBudget want;
    };
    // The budget fields are content tokens, then answer tokens. Contexts from 4096 down to 512
    // shrink the content share first, and at 300 both are zero.
    Case const cases[] = {
        {input_for(DocumentTask::Summarize, "en", 4096), 450, 665, {2952, 768}},
        {input_for(DocumentTask::Summarize, "de", 4096), 453, 665, {2951, 768}},
        {input_for(DocumentTask::Summarize, "DE", 4096), 450, 665, {2952, 768}},
        {input_for(DocumentTask::Summarize, "en", 2048), 450, 665, {904, 768}},
        {input_for(DocumentTask::Summarize, "en", 512), 450, 665, {68, 68}},
        {input_for(DocumentTask::Summarize, "en", 300), 450, 665, {0, 0}},
        {input_for(DocumentTask::Translate, "en", 4096, "German"), 439, 633, {1492, 2239}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input.language << " " << c.input.context_length);
        // The prompt is built with no chunk text as part 8 of 8, and its character counts are
        // checked alongside the budget.
        auto const prompt =
            build_pass_prompt(c.input.task, c.input.name, {}, c.input.input, c.input.language, PassPart{8, 8});
        EXPECT_EQ(scalar_count(prompt.system), c.system_characters);
        EXPECT_EQ(scalar_count(prompt.user), c.user_characters);
        EXPECT_EQ(task_budget(c.input), c.want);
    }
}

TEST(TaskBudget, ChunkSizeFollowsTheContentBudget) {
    auto input = input_for(DocumentTask::Summarize, "en", 4096);
    // 11,808 weight fits in one chunk, one more character makes two.
    input.text = repeat("a", 11'808);
    EXPECT_EQ(plan_task_chunks(input).chunks.size(), 1u);
    input.text = repeat("a", 11'809);
    EXPECT_EQ(plan_task_chunks(input).chunks.size(), 2u);
    // With a 512 context the content budget of 68 tokens would make 272; the minimum is 400.
    input.context_length = 512;
    input.text = repeat("b", 400);
    EXPECT_EQ(plan_task_chunks(input).chunks.size(), 1u);
    input.text = repeat("b", 401);
    EXPECT_EQ(plan_task_chunks(input).chunks.size(), 2u);
}

TEST(SplitIntoChunks, SmallAndBlankTexts) {
    // Whitespace only, including the ideographic space, yields no chunks at all.
    EXPECT_TRUE(split_into_chunks(" \n\t\n\u3000", 0).empty());
    auto const one = split_into_chunks("\n\nhello\n\n", 0);
    ASSERT_EQ(one.size(), 1u);
    // A single small paragraph keeps its surrounding blank lines; its 9 characters estimate to 3
    // tokens.
    EXPECT_EQ(one[0], (DocumentChunk{"\n\nhello\n\n", 1, 3}));
}

TEST(SplitIntoChunks, UnitsPackGreedily) {
    auto const a = repeat("a", 150);
    auto const b = repeat("b", 150);
    auto const c = repeat("c", 150);
    // a and b with their separator weigh 302, and adding c would pass 400, so c starts a second
    // chunk; the triple line feed between them is not carried over.
    EXPECT_EQ(texts_of(split_into_chunks(a + "\n\n" + b + "\n\n\n" + c, 400)),
              (std::vector<std::string>{a + "\n\n" + b, c}));

    // One paragraph of short lines: the lines are the units, joined back with blank lines.
    std::string lines;
    for (int index = 0; index < 30; ++index)
        lines += "line " + std::to_string(100 + index) + " xxxxxxxxxxxx\n";
    auto const chunks = split_into_chunks(lines, 400);
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_TRUE(chunks[0].text.starts_with("line 100 xxxxxxxxxxxx\n\nline 101 xxxxxxxxxxxx\n\n")) << chunks[0].text;

    // A long paragraph among others: its lines join with single line feeds, its first line with a blank line.
    std::string long_paragraph;
    for (int index = 0; index < 6; ++index)
        long_paragraph += repeat(std::to_string(index), 100) + "\n";
    auto const mixed = texts_of(split_into_chunks("intro\n\n" + long_paragraph + "\n\noutro", 400));
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[0], "intro\n\n" + repeat("0", 100) + "\n" + repeat("1", 100) + "\n" + repeat("2", 100));
    EXPECT_EQ(mixed[1], repeat("3", 100) + "\n" + repeat("4", 100) + "\n" + repeat("5", 100) + "\n\noutro");
}

TEST(SplitIntoChunks, LongLinesAreCutIntoRunsOfWholeCharacters) {
    struct Case {
        std::string text;
        std::vector<std::size_t> characters;
    };
    Case const cases[] = {
        {repeat("a", 1000), {400, 400, 200}},
        {repeat("\u00e9", 300), {200, 100}},
        // The weight-2 character would make the run weigh 401: it starts the next run.
        {repeat("a", 399) + "\u00e9" + repeat("b", 10), {399, 11}},
    };
    for (auto const& c : cases) {
        auto const chunks = split_into_chunks(c.text, 400);
        std::vector<std::size_t> characters;
        for (auto const& chunk : chunks) {
            characters.push_back(scalar_count(chunk.text));
            EXPECT_LE(text_weight(chunk.text), 400u);
            EXPECT_TRUE(quelvarn::core::is_valid_utf8(chunk.text));
        }
        EXPECT_EQ(characters, c.characters);
        for (std::size_t index = 0; index < chunks.size(); ++index) {
            EXPECT_EQ(chunks[index].number, index + 1);
            // Each chunk's token field is the estimate of its own text.
            EXPECT_EQ(chunks[index].tokens, estimate_tokens(chunks[index].text));
        }
    }
}

TEST(PlanPasses, Table) {
    struct Case {
        DocumentTask task;
        std::size_t chunks;
        std::size_t passes;
        std::string_view coverage;
    };
    // Asking reads one chunk, whatever the count. Summaries and translations read up to eight,
    // beyond which coverage turns partial.
    Case const cases[] = {
        {DocumentTask::Ask, 0, 0, R"({"coverage":"complete","chunks":0})"},
        {DocumentTask::Ask, 1, 1, R"({"coverage":"complete","chunks":1})"},
        {DocumentTask::Ask, 4, 1, R"({"coverage":"partial","chunks_used":1,"chunks_total":4,"fraction":0.25})"},
        {DocumentTask::Summarize, 0, 0, R"({"coverage":"complete","chunks":0})"},
        {DocumentTask::Summarize, 1, 1, R"({"coverage":"complete","chunks":1})"},
        {DocumentTask::Summarize, 2, 2, R"({"coverage":"multi_pass","chunks":2})"},
        {DocumentTask::Translate, 8, 8, R"({"coverage":"multi_pass","chunks":8})"},
        {DocumentTask::Summarize, 9, 8,
         R"({"coverage":"partial","chunks_used":8,"chunks_total":9,"fraction":0.8888889})"},
        {DocumentTask::Translate, 10, 8, R"({"coverage":"partial","chunks_used":8,"chunks_total":10,"fraction":0.8})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << document_task_name(c.task) << " " << c.chunks);
        auto const plan = plan_passes(c.task, equal_chunks(c.chunks));
        ASSERT_EQ(plan.positions.size(), c.passes);
        for (std::size_t index = 0; index < plan.positions.size(); ++index)
            EXPECT_EQ(plan.positions[index], index);
        EXPECT_EQ(quelvarn::core::dump_compact(coverage_json(plan.coverage)), c.coverage);
    }
    // Characters, not bytes, of the stored chunk texts.
    std::vector<DocumentChunk> uneven = {{"\u00e9\u00e9", 1, 1}, {"abcdef", 2, 2}};
    auto const plan = plan_passes(DocumentTask::Ask, uneven);
    EXPECT_EQ(std::get<coverage::Partial>(plan.coverage).fraction, 0.25F);
    EXPECT_EQ(coverage_key(plan.coverage), "documents.coverage.partial");
}

TEST(DocumentTaskPlan, JsonKeyOrder) {
    // Fields in order: id, task, context, estimated tokens, chunk count, passes, coverage and the
    // truncation flag.
    DocumentTaskPlan plan{"doc-1", DocumentTask::Ask, 4096, 12, 3, 1, coverage::MultiPass{3}, true};
    EXPECT_EQ(quelvarn::core::dump_compact(document_task_plan_json(plan)),
              R"({"document_id":"doc-1","task":"ask","context_length":4096,"estimated_tokens":12,"chunk_count":3,)"
              R"("passes":1,"coverage":{"coverage":"multi_pass","chunks":3},)"
              R"("coverage_key":"documents.coverage.multi_pass","document_truncated":true})");
}

TEST(DocumentTaskRequest, StrictReading) {
    struct Case {
        std::string_view json;
        std::optional<DocumentTaskRequest> want;
    };
    // Reading is strict. Unknown keys are ignored and a missing input becomes empty. Null input, a
    // capitalised task, duplicate keys, a missing or numeric documentId, and a non-object are all
    // rejected as invalid input.
    Case const cases[] = {
        {R"({"documentId":"doc-1","task":"ask","input":"why?"})",
         DocumentTaskRequest{"doc-1", DocumentTask::Ask, "why?"}},
        {R"({"task":"translate","documentId":"d","unknown":[1,2]})",
         DocumentTaskRequest{"d", DocumentTask::Translate, ""}},
        {R"({"documentId":"d","task":"summarize","input":null})", std::nullopt},
        {R"({"documentId":"d","task":"Summarize"})", std::nullopt},
        {R"({"documentId":"d","task":"ask","task":"ask"})", std::nullopt},
        {R"({"task":"ask"})", std::nullopt},
        {R"({"documentId":7,"task":"ask"})", std::nullopt},
        {R"(["doc-1","ask"])", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto got = parse_document_task_request(c.json);
        if (c.want) {
            ASSERT_TRUE(is_ok(got));
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, quelvarn::core::ErrorKind::InvalidInput);
        }
    }
    EXPECT_EQ(document_task_log_name(DocumentTask::Translate), "Translate");
}

TEST(RequireContextLength, OnlyAReadyModel) {
    quelvarn::llama::LoadedModel model;
    model.context_length = 4096;
    // Only a ready model yields a context length; idle, loading and dormant states all give the
    // same runtime error.
    auto ready = require_context_length(quelvarn::llama::runtime_state::Ready{model});
    ASSERT_TRUE(is_ok(ready));
    EXPECT_EQ(*ready, 4096u);
    for (quelvarn::llama::RuntimeStatus status :
         {quelvarn::llama::RuntimeStatus{quelvarn::llama::runtime_state::Idle{}},
          quelvarn::llama::RuntimeStatus{quelvarn::llama::runtime_state::Loading{"m"}},
          quelvarn::llama::RuntimeStatus{quelvarn::llama::runtime_state::Dormant{"m"}}}) {
        auto got = require_context_length(status);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(),
                  quelvarn::core::CoreError::runtime("no model is loaded, so Quelvarn cannot work on a document yet"));
    }
}

TEST(PlanTaskChunks, MeasuredChunksFitTheContext) {
    // Twenty paragraphs of 600 characters: nine chunks by the estimate at a 2048-token context.
    std::string text;
    for (int index = 0; index < 20; ++index)
        text += repeat(std::string(1, static_cast<char>('a' + index)), 600) + "\n\n";
    struct Case {
        std::string_view what;
        DocumentTask task;
        std::uint32_t context;
        DenseTokenizer tokenizer;
        bool as_estimated; // the chunks are the estimate's own
        bool fits;         // every pass measures within the context
    };
    // The first flag is whether planning kept the estimate's chunks, the second whether every pass
    // measures within the context.
    Case cases[] = {
        {"the estimate holds", DocumentTask::Summarize, 2048, {0.25}, true, true},
        {"a third denser", DocumentTask::Summarize, 2048, {0.34}, false, true},
        {"2.4 times denser, as CJK text on a small vocabulary", DocumentTask::Summarize, 2048, {0.6}, false, true},
        {"asking reads the first part", DocumentTask::Ask, 2048, {0.6}, false, true},
        {"translating gives content two fifths", DocumentTask::Translate, 4096, {0.9}, false, true},
        {"no counter", DocumentTask::Summarize, 2048, {0.6, false}, true, false},
        {"a context with no room left", DocumentTask::Summarize, 300, {0.6}, true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto input = input_for(c.task, "en", c.context, c.task == DocumentTask::Summarize ? "" : "German words");
        input.text = text;
        auto const planned = plan_task_chunks(input, c.tokenizer.counter());
        auto const estimated = plan_task_chunks(input).chunks;
        EXPECT_EQ(planned.chunks == estimated, c.as_estimated);
        EXPECT_EQ(planned.plan.positions, plan_passes(c.task, planned.chunks).positions);
        EXPECT_EQ(planned.plan.coverage, plan_passes(c.task, planned.chunks).coverage);
        for (std::size_t index = 0; index < planned.chunks.size(); ++index)
            EXPECT_EQ(planned.chunks[index].number, index + 1);
        // The prompt, the chunks sent and a bounded number of pieces cut from them.
        EXPECT_LE(c.tokenizer.calls, 2u + 5u * MAX_TASK_PASSES);

        DenseTokenizer measuring{c.tokenizer.density};
        auto measure = measuring.counter();
        auto const total = planned.plan.positions.size();
        bool all_fit = true;
        for (std::size_t k = 0; k < total; ++k) {
            auto const prompt = build_pass_prompt(input.task, input.name, planned.chunks[k].text, input.input,
                                                  input.language, PassPart{k + 1, total});
            auto const used = *measure(prompt.system) + *measure(prompt.user) + PROMPT_RESERVE_TOKENS +
                              task_budget(input).answer_tokens;
            // Each pass is measured with its real part number, adding the reserve and the answer
            // limit.
            all_fit = all_fit && used <= input.context_length;
        }
        EXPECT_EQ(all_fit, c.fits);
    }
}

// A passage much denser than the rest (a table of digits) is cut on its own: the other chunks keep
// the size the estimate gave them.
TEST(PlanTaskChunks, ADensePassageIsCutOnItsOwn) {
    std::string_view const words[] = {"river", "stone", "quiet", "morning", "lantern", "harbour", "meadow"};
    std::vector<std::string> paragraphs;
    for (std::size_t index = 0; index < 40; ++index) {
        std::string paragraph;
        for (std::size_t word = 0; paragraph.size() < 700; ++word)
            paragraph += std::string(words[(index + word * 3) % std::size(words)]) + " ";
        paragraphs.push_back(paragraph);
    }
    std::string table;
    for (int row = 0; row < 30; ++row)
        table += repeat("0123456789", 10) + "\n";
    std::string plain;
    std::string mixed;
    for (std::size_t index = 0; index < paragraphs.size(); ++index) {
        plain += paragraphs[index] + "\n\n";
        mixed += paragraphs[index] + "\n\n";
        if (index == 19)
            mixed += table + "\n";
    }
    ASSERT_GE(plain.size(), 28'000u);
    // Each digit is a token of its own; other text keeps the estimate's four characters a token.
    std::size_t calls = 0;
    TokenCounter const count = [&calls](std::string_view text) -> std::optional<std::uint32_t> {
        ++calls;
        auto const digits =
            static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return c >= '0' && c <= '9'; }));
        // Digits count one token each; other bytes count four per token, rounded up.
        return static_cast<std::uint32_t>(digits + (text.size() - digits + 3) / 4);
    };
    auto chunks_of = [&](std::string text) {
        auto input = input_for(DocumentTask::Summarize, "en", 2048);
        input.text = std::move(text);
        return plan_task_chunks(input, count);
    };
    auto const plain_chunks = chunks_of(plain).chunks.size();
    auto const table_chunks = chunks_of(table).chunks.size();
    calls = 0;
    auto const planned = chunks_of(mixed);
    EXPECT_EQ(plain_chunks, 8u);
    EXPECT_GE(table_chunks, 4u);
    EXPECT_LE(planned.chunks.size(), plain_chunks + table_chunks);
    // The prompt's two texts, the eight parts sent, and the table's chunk before it was cut.
    EXPECT_EQ(calls, 2u + MAX_TASK_PASSES + 1);

    // Every part a pass sends fits the context, and every part without a digit is as large as before.
    auto input = input_for(DocumentTask::Summarize, "en", 2048);
    for (std::size_t position : planned.plan.positions) {
        auto const& text = planned.chunks[position].text;
        auto const prompt = build_pass_prompt(input.task, input.name, text, {}, "en", PassPart{8, 8});
        EXPECT_LE(*count(prompt.system) + *count(prompt.user) + PROMPT_RESERVE_TOKENS +
                      task_budget(input).answer_tokens,
                  input.context_length);
        if (text.find('0') == std::string::npos) {
            // Parts without digits stay over 3000 characters, so the dense table did not shrink
            // its neighbours.
            EXPECT_GT(text.size(), 3'000u);
        }
    }
}

// A chunk that measures just over the room is cut into the fewest pieces that fit, of even size: no
// pass is spent on a small rest.
TEST(PlanTaskChunks, AChunkJustOverTheRoomIsCutIntoEvenPieces) {
    std::string text;
    for (char letter : std::string_view("abcdef"))
        text += repeat(std::string(1, letter), 3000) + "\n\n";
    // The estimate's four characters a token, but the fourth passage ('d') a third denser.
    TokenCounter const count = [](std::string_view part) -> std::optional<std::uint32_t> {
        auto const dense = static_cast<std::size_t>(std::ranges::count(part, 'd'));
        // 'd' costs 0.34 tokens a character, rounded up, so 3000 d measure 1020 tokens against 750
        // for the other letters.
        return static_cast<std::uint32_t>((part.size() - dense + 3) / 4 + (dense * 34 + 99) / 100);
    };
    auto input = input_for(DocumentTask::Summarize, "en", 2048);
    input.text = text;
    auto const prompt = build_pass_prompt(input.task, input.name, {}, {}, "en", PassPart{8, 8});
    // The room is the context minus the measured prompt, the reserve and the answer limit.
    auto const room = input.context_length - (*count(prompt.system) + *count(prompt.user) + PROMPT_RESERVE_TOKENS +
                                              task_budget(input).answer_tokens);
    ASSERT_EQ(plan_task_chunks(input).chunks.size(), 6u);
    ASSERT_GT(*count(repeat("d", 3000)), room);

    auto const planned = plan_task_chunks(input, count);
    // The d passage is cut into two halves rather than a full piece plus a small rest, giving
    // seven chunks.
    ASSERT_EQ(planned.chunks.size(), 7u);
    EXPECT_EQ(planned.chunks[3].text + planned.chunks[4].text, repeat("d", 3000));
    for (auto const& chunk : planned.chunks) {
        SCOPED_TRACE(chunk.number);
        EXPECT_LE(*count(chunk.text), room);
        // Every chunk is at least a third of the room, so no pass is spent on a sliver.
        EXPECT_GE(*count(chunk.text), room / 3);
    }
}

TEST(SplitPlannedChunk, TheRefusedPartIsReadInPieces) {
    auto input = input_for(DocumentTask::Summarize, "en", 1024);
    input.text = repeat("a", 1000) + "\n\n" + repeat("b", 1000) + "\n\n" + repeat("c", 1000);
    auto planned = plan_task_chunks(input);
    ASSERT_EQ(planned.chunks.size(), 3u);
    auto const first = planned.chunks[0];
    // Splitting chunk index 1 halves the b paragraph, leaves the chunk before it as it was,
    // renumbers the rest and updates coverage to 4 parts.
    ASSERT_TRUE(split_planned_chunk(DocumentTask::Summarize, planned, 1));
    ASSERT_EQ(planned.chunks.size(), 4u);
    EXPECT_EQ(planned.chunks[0], first);
    EXPECT_EQ(planned.chunks[1].text, repeat("b", 500));
    EXPECT_EQ(planned.chunks[2].text, repeat("b", 500));
    EXPECT_EQ(planned.chunks[3].number, 4u);
    EXPECT_EQ(planned.plan.coverage, Coverage{coverage::MultiPass{4}});

    // Asking still reads only the first part, and says how little that now is.
    auto question = input_for(DocumentTask::Ask, "en", 1024, "why?");
    question.text = input.text;
    auto asked = plan_task_chunks(question);
    // For Ask, the split first part is still a single position, while the partial coverage now
    // counts 4 chunks in total.
    ASSERT_TRUE(split_planned_chunk(DocumentTask::Ask, asked, 0));
    EXPECT_EQ(asked.plan.positions.size(), 1u);
    EXPECT_EQ(std::get<coverage::Partial>(asked.plan.coverage).chunks_total, 4u);

    // The chunker cuts nothing below its smallest size.
    input.text = repeat("x", 400);
    auto small = plan_task_chunks(input);
    // A 400-character text is one chunk at the minimum size and cannot be cut; an index past the
    // last chunk also returns false.
    EXPECT_FALSE(split_planned_chunk(DocumentTask::Summarize, small, 0));
    EXPECT_FALSE(split_planned_chunk(DocumentTask::Summarize, small, 1));
}
