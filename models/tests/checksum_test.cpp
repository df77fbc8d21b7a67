/*
 * Checks the SHA-256 helpers on single files and their use on installed models. sha256_file hashes
 * a file in reads of 256 KiB and reports open or read failures as Io errors. verify_file_sha256
 * compares the digest with an optional expected one and returns one of three outcomes, each with
 * its own JSON form. verify_installed_model does the same for a model in a folder and rewrites the
 * model's sidecar. Without a published digest, a model is judged first by the size and then by the
 * digest recorded at installation; a difference there is a damaged-model error, not an outcome.
 */
#include <models/checksum.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/ids.h>
#include <models/model_store.h>
#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::models;
using test::TempDir;
using test::write_text_file;

namespace {

// Digests the tests expect for empty content and for the three bytes abc; every abc file below
// must hash to the second.
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Upper-cases a digest so tests can show that comparisons ignore case; the cast keeps std::toupper
// within unsigned char values.
std::string upper(std::string_view text) {
    std::string result(text);
    for (auto& c : result)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

} // namespace

TEST(Checksum, DigestsOfKnownContent) {
    TempDir dir;
    write_text_file(dir / "empty", "");
    write_text_file(dir / "abc", "abc");
    // Larger than one 256 KiB read, so pieces are joined.
    write_text_file(dir / "large", std::string(262144 * 2 + 5, 'q'));
    EXPECT_EQ(sha256_file(dir / "empty").value(), kEmptyDigest);
    EXPECT_EQ(sha256_file(dir / "abc").value(), kAbcDigest);
    // The large file spans 2 × 262144 + 5 bytes, so its digest covers three joined reads.
    EXPECT_EQ(sha256_file(dir / "large").value(), "c2bdd6cbcb45a6b000336ab8b150344de260618dd998983844a09110cae46d09");

    // A missing file fails to open, and the error text begins with its path.
    auto absent = sha256_file(dir / "absent");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, core::ErrorKind::Io);
    EXPECT_TRUE(absent.error().text.starts_with("cannot open " + (dir / "absent").string() + ": "));
    // A directory opens but cannot be read, so it fails with the other prefix.
    auto folder = sha256_file(dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_TRUE(folder.error().text.starts_with("cannot read " + dir.path().string() + ": ")) << folder.error().text;
}

TEST(Checksum, ComparisonOutcomes) {
    TempDir dir;
    write_text_file(dir / "abc", "abc");
    std::string actual(kAbcDigest);
    struct Case {
        std::optional<std::string> expected;
        Verification want;
    };
    // Only a case-insensitive match of the whole digest verifies. A shorter, longer, padded or
    // prefixed digest, or the digest of other content, is a mismatch that keeps the expected text
    // exactly as given. With nothing expected, the outcome still carries the actual digest.
    Case const cases[] = {
        {std::nullopt, NoTrustedChecksum{actual}},
        {actual, DigestVerified{actual}},
        {upper(actual), DigestVerified{actual}},
        {actual.substr(1), DigestMismatch{actual.substr(1), actual}},
        {actual + "0", DigestMismatch{actual + "0", actual}},
        {" " + actual, DigestMismatch{" " + actual, actual}},
        {"sha256:" + actual, DigestMismatch{"sha256:" + actual, actual}},
        {std::string(kEmptyDigest), DigestMismatch{std::string(kEmptyDigest), actual}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected.value_or("none"));
        // Converts to an optional string_view that points into the row's own string, which
        // outlives the call.
        auto expected = c.expected ? std::optional<std::string_view>(*c.expected) : std::nullopt;
        auto outcome = verify_file_sha256(dir / "abc", expected);
        // Every row hashes successfully: a mismatch is a value, not an error.
        ASSERT_TRUE(is_ok(outcome));
        EXPECT_EQ(*outcome, c.want);
    }
    // Each outcome has its own result tag and its own set of fields in the JSON form.
    EXPECT_EQ(core::dump_compact(verification_json(DigestVerified{"d"})), R"({"result":"verified","sha256":"d"})");
    EXPECT_EQ(core::dump_compact(verification_json(DigestMismatch{"E", "a"})),
              R"({"result":"mismatch","expected":"E","actual":"a"})");
    EXPECT_EQ(core::dump_compact(verification_json(NoTrustedChecksum{"a"})),
              R"({"result":"no_trusted_checksum","actual":"a"})");
}

TEST(Checksum, VerifyingAnInstalledModelRewritesItsSidecar) {
    TempDir dir;
    // A weights file dropped in without a sidecar.
    write_text_file(dir / "dropped.gguf", "abc");
    // A weights file without a sidecar is verified as an imported model. Verification writes a
    // sidecar holding the actual digest, verified false and a current installation time.
    auto outcome = verify_installed_model(dir.path(), "dropped");
    ASSERT_TRUE(is_ok(outcome));
    EXPECT_EQ(*outcome, Verification(NoTrustedChecksum{std::string(kAbcDigest)}));
    auto sidecar = sidecar_from_text(test::read_text_file(dir / "dropped.gguf.json"));
    ASSERT_TRUE(is_ok(sidecar));
    EXPECT_FALSE(sidecar->verified);
    EXPECT_EQ(sidecar->sha256, kAbcDigest);
    EXPECT_EQ(sidecar->descriptor.source, ModelSource::Imported);
    EXPECT_GT(sidecar->installed_at, 0u);

    // An upper-case expected digest matches; the model moves to the top of the list.
    ModelDescriptor expected_upper = sidecar->descriptor;
    expected_upper.id = "checked";
    expected_upper.sha256 = upper(kAbcDigest);
    write_text_file(dir / "checked.gguf", "abc");
    // Sidecar fields in order: descriptor, installation time 1, not verified, no recorded digest;
    // the descriptor's expected digest is upper-case.
    write_text_file(dir / "checked.gguf.json", sidecar_text(Sidecar{expected_upper, 1, false, std::nullopt}));
    auto before = list_installed(dir.path()).value();
    // With installation time 1 the new model sorts after dropped, whose time is the current one.
    EXPECT_EQ(before.front().descriptor.id, "dropped");
    // Taken before verifying, so the rewritten installation time must be at least this, which
    // moves checked to the front.
    auto const verified_from = static_cast<std::uint64_t>(core::unix_now());
    auto verified = verify_installed_model(dir.path(), "checked");
    ASSERT_TRUE(is_ok(verified));
    EXPECT_EQ(*verified, Verification(DigestVerified{std::string(kAbcDigest)}));
    auto after = list_installed(dir.path()).value();
    EXPECT_TRUE(after.front().verified);
    EXPECT_GE(after.front().installed_at, verified_from);

    // A mismatch is an outcome: the file stays, the sidecar records no digest.
    write_text_file(dir / "checked.gguf", "abd");
    // Same size but different content, so the digest no longer matches the expected one.
    auto mismatch = verify_installed_model(dir.path(), "checked");
    ASSERT_TRUE(is_ok(mismatch));
    EXPECT_TRUE(std::holds_alternative<DigestMismatch>(*mismatch));
    auto recorded = sidecar_from_text(test::read_text_file(dir / "checked.gguf.json")).value();
    EXPECT_FALSE(recorded.verified);
    EXPECT_FALSE(recorded.sha256.has_value());
    // The sidecar drops its recorded digest and its verified flag, but keeps the expected digest
    // exactly as it was written.
    EXPECT_EQ(recorded.descriptor.sha256, upper(kAbcDigest));
    EXPECT_TRUE(std::filesystem::exists(dir / "checked.gguf"));

    // An unknown id is a not-found error, and no sidecar is created for it.
    auto missing = verify_installed_model(dir.path(), "absent");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), core::CoreError::not_found("model absent"));
    EXPECT_FALSE(std::filesystem::exists(dir / "absent.gguf.json"));
}

TEST(Checksum, AModelWithoutADigestIsHeldToItsRecordedSize) {
    TempDir dir;
    // Installs a three-byte file whose sidecar records the given size and optional expected
    // digest, with installation time 1 and not verified.
    auto install = [&](std::string const& id, std::uint64_t recorded, std::optional<std::string> sha256) {
        ModelDescriptor descriptor;
        descriptor.id = id;
        descriptor.name = id;
        descriptor.file_size_bytes = recorded;
        descriptor.sha256 = std::move(sha256);
        write_text_file(dir / (id + ".gguf"), "abc");
        write_text_file(dir / (id + ".gguf.json"), sidecar_text(Sidecar{descriptor, 1, false, std::nullopt}));
    };
    install("cut", 10, std::nullopt);
    // Three bytes against a recorded 10 is refused as a damaged model, and the error fields carry
    // the model's id.
    auto refused = verify_installed_model(dir.path(), "cut");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_case, core::ErrorCase::DamagedModel);
    EXPECT_EQ(core::interface_error_code(refused.error()), "model_damaged");
    EXPECT_EQ(refused.error().text,
              "the file of cut has 3 bytes, but it had 10 when it was installed: it is incomplete or damaged");
    EXPECT_EQ(refused.error().fields, (core::ErrorFields{{"model_id", std::string("cut")}}));
    // A refused check leaves the sidecar untouched, with its installation time still 1.
    EXPECT_EQ(sidecar_from_text(test::read_text_file(dir / "cut.gguf.json"))->installed_at, 1u);

    // The size that was recorded passes, and so does a file that records none.
    install("whole", 3, std::nullopt);
    EXPECT_TRUE(is_ok(verify_installed_model(dir.path(), "whole")));
    install("unsized", 0, std::nullopt);
    // The descriptor read back has its size cleared so that a record with no size at all can be
    // checked; it passes.
    auto unsized = read_installed_model(dir.path(), "unsized").value();
    unsized.descriptor.file_size_bytes.reset();
    EXPECT_TRUE(is_ok(check_installed_size(unsized, dir / "unsized.gguf")));

    // A published digest judges the file whatever size was recorded. A match records the file's own
    // size, so a size that was listed wrong no longer calls it damaged; a mismatch keeps the record's.
    install("listed", 10, std::string(kAbcDigest));
    install("other", 10, std::string(64, '0'));
    // Reading the model already flags the size difference as damage, before any verification.
    EXPECT_TRUE(read_installed_model(dir.path(), "listed")->damaged);
    auto verified = verify_installed_model(dir.path(), "listed");
    ASSERT_TRUE(is_ok(verified));
    EXPECT_EQ(*verified, Verification(DigestVerified{std::string(kAbcDigest)}));
    auto const listed = read_installed_model(dir.path(), "listed").value();
    // A digest match replaces the recorded size of 10 with the file's own 3 bytes and clears the
    // damage flag.
    EXPECT_EQ(listed.descriptor.file_size_bytes, 3u);
    EXPECT_FALSE(listed.damaged);
    EXPECT_TRUE(listed.verified);
    auto mismatch = verify_installed_model(dir.path(), "other");
    ASSERT_TRUE(is_ok(mismatch));
    EXPECT_TRUE(std::holds_alternative<DigestMismatch>(*mismatch));
    auto const other = read_installed_model(dir.path(), "other").value();
    // A mismatch keeps the size of 10, so the model is still reported as damaged.
    EXPECT_EQ(other.descriptor.file_size_bytes, 10u);
    EXPECT_TRUE(other.damaged);
}

// Without a published digest, the digest recorded when the model was installed judges the file: the same
// one says it is unchanged, another (a change in place that keeps the size) is a damaged model.
TEST(Checksum, WithoutAPublishedDigestTheOneRecordedAtInstallationJudges) {
    TempDir dir;
    ModelDescriptor descriptor;
    descriptor.id = "own";
    descriptor.name = "own";
    descriptor.file_size_bytes = 3;
    write_text_file(dir / "own.gguf", "abc");
    // The digest recorded at installation is the fourth Sidecar field; written upper-case, it
    // still matches.
    write_text_file(dir / "own.gguf.json", sidecar_text(Sidecar{descriptor, 1, false, upper(kAbcDigest)}));
    auto same = verify_installed_model(dir.path(), "own");
    ASSERT_TRUE(is_ok(same));
    // The second field marks that the recorded digest matched, and the JSON form leaves it out.
    EXPECT_EQ(*same, Verification(NoTrustedChecksum{std::string(kAbcDigest), true}));
    EXPECT_EQ(core::dump_compact(verification_json(*same)),
              fmt::format(R"({{"result":"no_trusted_checksum","actual":"{}"}})", kAbcDigest));
    // After the check, recorded_sha256 reads back the lower-case form of the digest.
    EXPECT_EQ(recorded_sha256(dir / "own.gguf"), kAbcDigest);

    // abd keeps the size at 3 bytes, so only the digest can reveal the change.
    write_text_file(dir / "own.gguf", "abd");
    write_text_file(dir / "own.gguf.json", sidecar_text(Sidecar{descriptor, 1, false, std::string(kAbcDigest)}));
    auto changed = verify_installed_model(dir.path(), "own");
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(core::interface_error_code(changed.error()), "model_damaged");
    // The message names both the file's current digest and the one recorded at installation.
    EXPECT_EQ(changed.error().text,
              fmt::format("the file of own has the SHA-256 {}, but it had {} when it was installed: it is damaged or "
                          "was changed",
                          sha256_file(dir / "own.gguf").value(), kAbcDigest));
    EXPECT_EQ(changed.error().fields, (core::ErrorFields{{"model_id", std::string("own")}}));
    // The record stays as it was, so the next check finds the change again.
    EXPECT_EQ(sidecar_from_text(test::read_text_file(dir / "own.gguf.json"))->installed_at, 1u);
    EXPECT_FALSE(verify_installed_model(dir.path(), "own").has_value());
}
