/*
 * Tests how model cards judge installed and catalogue models. A real runtime from the fixture and
 * a model store over the same folder feed list_model_cards, and each test picks one card out by
 * model id. The first test shows that a model whose load the budget refuses still gets a card
 * built from a plan of its own needs. The second shows that the bytes already on disk from a
 * stopped download count towards the room the download still needs.
 */
#include <llama/model_cards.h>

#include <fstream>

#include <gtest/gtest.h>

#include <models/download.h>
#include <test_support/temp_dir.h>

#include "runtime_fixture.h"

namespace quelvarn::llama {
namespace {

using models::ModelCompatibility;

// The "huge" model's header asks for more memory than the roomy test machine offers, while "small"
// fits, so the two cards end up with different verdicts from the same listing.
TEST(ModelCards, AnInstalledModelWhosePlanTheBudgetRefusesIsJudgedOnItsOwnNeeds) {
    test::RuntimeFixture fixture;
    fixture.install("small");
    ASSERT_TRUE(is_ok(
        quelvarn::test::install_model(fixture.dir.path(), {.id = "huge"}, quelvarn::test::oversized_llama_header())));
    // Loading it is refused, so without the risk accepted there is no plan to judge it by.
    ASSERT_FALSE(fixture.runtime->plan_load("huge").has_value());

    models::ModelProvider store(fixture.dir.path());
    // The last argument is left empty here; the next test passes a disk room through it.
    auto cards = list_model_cards(*fixture.runtime, store, core::MemoryPolicy::Balanced, std::nullopt);
    ASSERT_TRUE(is_ok(cards));
    // A missing id records a test failure and yields an empty card, so the checks below fail
    // plainly rather than reading past the end of the list.
    auto card = [&](std::string const& id) {
        auto found = std::ranges::find(*cards, id, [](ModelCard const& c) { return c.descriptor.id; });
        EXPECT_NE(found, cards->end()) << id;
        return found == cards->end() ? ModelCard{} : *found;
    };
    auto const huge = card("huge");
    EXPECT_EQ(huge.assessment.compatibility, ModelCompatibility::TooLarge);
    // Planned means the estimate came from a load plan, here the one made with the risk accepted,
    // and not from a rougher guess.
    EXPECT_EQ(huge.assessment.estimate_source, hardware::EstimateSource::Planned);
    auto const json = model_card_json(huge);
    EXPECT_EQ(json["needs_risk_confirmation"], true);
    // 64ull << 30 is 64 GiB, so the card must report a need beyond that bound and not a zero or
    // capped value.
    EXPECT_GT(json["required_bytes"].get<std::uint64_t>(), 64ull << 30);
    EXPECT_EQ(card("small").assessment.compatibility, ModelCompatibility::Compatible);
}

// A download that stopped on a full disk is offered again once the rest of it fits.
TEST(ModelCards, APartialDownloadCountsTowardsTheRoomAModelNeeds) {
    test::RuntimeFixture fixture;
    models::ModelProvider store(fixture.dir.path());
    auto const entry = store.catalog().front();
    auto const size = *entry.file_size_bytes;
    auto blocked = [&] {
        // The room given is half the catalogue size of the file, so a fresh download cannot fit
        // and the card is blocked for disk space.
        auto cards = list_model_cards(*fixture.runtime, store, core::MemoryPolicy::Balanced, size / 2);
        EXPECT_TRUE(is_ok(cards));
        auto found = std::ranges::find(*cards, entry.id, [](ModelCard const& c) { return c.descriptor.id; });
        EXPECT_NE(found, cards->end());
        return found == cards->end() ? std::nullopt : found->blocked_reason;
    };
    EXPECT_EQ(blocked(), "models.blocked.disk_space");

    // A partial file sized to three quarters of the model, with its marker beside it, should leave
    // only a quarter still to fetch. With a 1000-byte file, the room is 500 and the partial holds
    // 750, so 250 bytes remain and they fit.
    auto const partial = models::partial_path(*models::model_file_path(fixture.dir.path(), entry.id));
    { std::ofstream created(partial); }
    std::filesystem::resize_file(partial, size - size / 4); // sparse: no disk is spent
    quelvarn::test::write_text_file(models::marker_path(partial),
                                    models::partial_marker_text({*entry.download_url, size, std::nullopt, 1}));
    EXPECT_EQ(blocked(), std::nullopt);
}

} // namespace
} // namespace quelvarn::llama
