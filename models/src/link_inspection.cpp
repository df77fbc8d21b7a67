/*
 * Turns a hub link into a file record and a model descriptor, and judges whether this machine can
 * take the model. inspect_hub_link parses the link, resolves it through HubClient to a commit and
 * an LFS entry, then fetches the first kHeaderProbeBytes with a range request and reads GGUF facts
 * from a temporary copy; memory and disk checks against the machine's facts are added to the
 * header's problems. pin_to_hub_commit and download_pinned_model_file fix a catalogue entry's
 * address and hash to the current commit before downloading.
 */
#include <models/link_inspection.h>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/numbers.h>
#include <core/text.h>
#include <hardware/machine_rules.h>

#include "ascii_text.h"

namespace quelvarn::models {

namespace fs = std::filesystem;
using core::CoreError;
using core::Result;

namespace {

// Only a string license inside an object card counts; a list or any other shape gives none.
std::optional<std::string> card_license(std::optional<core::Json> const& card_data) {
    if (!card_data || !card_data->is_object())
        return std::nullopt;
    auto const* license = core::find_member(*card_data, "license");
    if (!license || !license->is_string())
        return std::nullopt;
    return license->get<std::string>();
}

// "a/b/c.gguf" gives "a/b"; a path with no slash gives an empty folder, so the tree listing covers
// the top level.
std::string folder_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string last_segment(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "quelvarn-header-{pid}-{ns}.gguf" in the temporary folder; nothing for a clock before the epoch.
std::optional<fs::path> header_copy_path() {
    // The process id and nanosecond clock keep names apart, and facts_of_header opens with O_EXCL,
    // so a clash fails rather than overwriting another file.
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto const nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (nanos < 0)
        return std::nullopt;
    std::error_code error;
    auto folder = fs::temp_directory_path(error);
    if (error)
        return std::nullopt;
    return folder / fmt::format("quelvarn-header-{}-{}.gguf", ::getpid(), nanos);
}

// read_gguf_facts takes a path, so the fetched bytes go to a temporary file first; the file is
// removed whatever happened, and every failure gives nullopt rather than an error.
std::optional<GgufFacts> facts_of_header(std::string_view bytes) {
    auto const path = header_copy_path();
    if (!path)
        return std::nullopt;
    auto file = core::open_fd(*path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!file)
        return std::nullopt;
    auto written = core::write_all(file->get(), bytes);
    file->reset();
    std::optional<GgufFacts> facts;
    if (written) {
        if (auto read = read_gguf_facts(*path))
            facts = std::move(*read);
    }
    std::error_code ignored;
    fs::remove(*path, ignored);
    return facts;
}

} // namespace

// The tree is listed at the commit sha from repo_info and the url is rebuilt with that sha, so a
// link naming a branch is pinned to the commit current at this moment.
Result<HubFile> resolve_hub_file(HubClient const& client, HubLink const& link) {
    auto const info = TRY(client.repo_info(link.owner, link.repo, link.revision));
    auto const entries = TRY(client.tree(link.owner, link.repo, info.sha, folder_of(link.path)));
    auto const found =
        std::find_if(entries.begin(), entries.end(), [&](TreeEntry const& entry) { return entry.path == link.path; });
    // A path absent from its folder's listing and one stored without LFS both count as missing.
    if (found == entries.end() || !found->lfs)
        return core::fail(CoreError::invalid_input(std::string(link_problem::kMissing)));
    // The LFS oid must pass is_hex_digits for 64 characters, and is kept lower-cased.
    if (!is_hex_digits(found->lfs->oid, 64))
        return core::fail(CoreError::runtime("Hugging Face returned no SHA-256 for the file"));
    HubFile file;
    file.owner = link.owner;
    file.repo = link.repo;
    file.path = link.path;
    file.file_name = last_segment(link.path);
    file.revision = info.sha;
    file.size_bytes = found->lfs->size;
    file.sha256 = core::ascii_lower(found->lfs->oid);
    file.license = card_license(info.card_data);
    file.url = hub_file_url(client.hub_base(), HubLink{link.owner, link.repo, info.sha, link.path});
    return file;
}

// A failed request, a status other than 200 or 206, a broken read or unreadable header bytes give
// no inspection rather than an error; a 200 means the range was ignored, and get's limit still
// caps the body at kHeaderProbeBytes.
std::optional<GgufInspection> probe_remote_gguf_header(HubClient const& client, std::string const& url,
                                                       std::string_view file_name, std::uint64_t size_bytes,
                                                       ArchitectureCheck const& architecture_check) {
    // The range end is inclusive, so bytes=0-(N-1) asks for exactly N bytes.
    auto answer = client.get(url, {{"range", fmt::format("bytes=0-{}", kHeaderProbeBytes - 1)}}, kHeaderProbeBytes);
    if (!answer || (answer->status != 200 && answer->status != 206) || answer->read_failure)
        return std::nullopt;
    auto facts = facts_of_header(answer->bytes);
    if (!facts)
        return std::nullopt;
    return classify_model_file(*facts, file_name, size_bytes, architecture_check);
}

// The id is "hf-" plus a slug of owner and file stem capped at kLinkSlugLimit; ".gguf" endings are
// stripped before ".GGUF" ones, so "a.GGUF.gguf" gives "a" but "a.gguf.GGUF" gives "a.gguf".
ModelDescriptor descriptor_from_link(HubFile const& file) {
    std::string_view stem = file.file_name;
    while (stem.ends_with(".gguf"))
        stem.remove_suffix(5);
    while (stem.ends_with(".GGUF"))
        stem.remove_suffix(5);
    auto id = "hf-" + model_slug(fmt::format("{}-{}", file.owner, stem), kLinkSlugLimit);
    ModelDescriptor descriptor;
    // Without a header inspection, the memory need is the file size plus kLinkMemoryAllowance,
    // saturating rather than wrapping.
    if (file.inspection) {
        descriptor = descriptor_from_inspection(*file.inspection, std::move(id));
    } else {
        descriptor.id = std::move(id);
        descriptor.name = std::string(stem);
        descriptor.quantization = Quantization::Other;
        descriptor.min_memory_bytes = core::saturating_add(file.size_bytes, kLinkMemoryAllowance);
    }
    // These override whatever descriptor_from_inspection set: source, publisher, size, hash and
    // url always come from the hub record, and the license only when the card has one.
    descriptor.source = ModelSource::Link;
    descriptor.publisher = fmt::format("{} (Hugging Face)", file.owner);
    if (file.license)
        descriptor.license = file.license;
    descriptor.file_size_bytes = file.size_bytes;
    descriptor.sha256 = file.sha256;
    descriptor.download_url = file.url;
    return descriptor;
}

// Link and commit failures fail the call; a header that cannot be probed only leaves inspection
// empty, and the need then comes from the size-based estimate.
Result<LinkInspection> inspect_hub_link(HubClientOptions const& hub, std::string_view url,
                                        ArchitectureCheck const& architecture_check,
                                        std::function<Result<MachineFacts>()> const& machine) {
    auto const link = TRY(read_hub_link(hub.hub_base, url));
    auto const client = TRY(HubClient::create(hub));
    LinkInspection result;
    result.file = TRY(resolve_hub_file(client, link));
    auto& file = result.file;
    file.inspection = probe_remote_gguf_header(client, file.url, file.file_name, file.size_bytes, architecture_check);

    auto const descriptor = descriptor_from_link(file);
    // A descriptor without min_memory_bytes needs 0 bytes here.
    auto const need = descriptor.min_memory_bytes.value_or(0);
    auto const facts = TRY(machine());
    if (file.inspection)
        result.problems = file.inspection->problems;
    // NotEnoughMemory is added only when total memory is known and smaller than the need; it
    // reports the Advanced-policy budget, 0 when that has none, while fit below uses
    // facts.memory_policy.
    auto const& total = facts.hardware.total_memory_bytes;
    if (total && need > *total) {
        auto budget = hardware::compute_memory_budget(facts.hardware, hardware::MemoryPolicy::Advanced);
        result.problems.emplace_back(gguf_problem::NotEnoughMemory{need, budget.bytes.value_or(0)});
    }
    // Unknown free disk space adds no problem.
    auto const disk_need = core::saturating_add(file.size_bytes, kLinkDiskHeadroom);
    if (facts.free_disk_bytes && *facts.free_disk_bytes < disk_need)
        result.problems.emplace_back(gguf_problem::NotEnoughDisk{disk_need, *facts.free_disk_bytes});
    result.fit = hardware::classify_fit(need, facts.hardware, facts.memory_policy);
    result.memory_class_gb = hardware::estimate_memory_class(descriptor.file_size_bytes, descriptor.min_memory_bytes);
    result.estimated_memory_bytes = need;
    return result;
}

// A descriptor that already has a sha256 is returned unchanged with no network call; otherwise its
// download_url must read as a hub link, the resolved size must match any size the descriptor
// holds, and the commit-pinned url and hash replace the descriptor's.
Result<ModelDescriptor> pin_to_hub_commit(HubClientOptions const& hub, ModelDescriptor descriptor,
                                          std::atomic<bool> const* cancel) {
    if (descriptor.sha256)
        return descriptor;
    if (!descriptor.download_url)
        return core::fail(CoreError::invalid_input(fmt::format("{} has no download address", descriptor.id)));
    auto const link = TRY(read_hub_link(hub.hub_base, *descriptor.download_url));
    auto const client = TRY(HubClient::create(hub, cancel));
    auto const file = TRY(resolve_hub_file(client, link));
    if (descriptor.file_size_bytes && *descriptor.file_size_bytes != file.size_bytes)
        return core::fail(CoreError::invalid_input(
            fmt::format("the hub's copy of {} has {} bytes, but the catalogue expects {} bytes", descriptor.id,
                        file.size_bytes, *descriptor.file_size_bytes)));
    descriptor.download_url = file.url;
    descriptor.sha256 = file.sha256;
    return descriptor;
}

Result<fs::path> download_pinned_model_file(HubClientOptions const& hub,
                                            std::shared_ptr<net::HttpAgent const> const& agent,
                                            ModelDescriptor descriptor, fs::path const& folder,
                                            std::atomic<bool> const& cancel, DownloadOptions const& options,
                                            DownloadCallback const& on_state) {
    // Only catalogue entries are pinned; other sources go to the download as they are.
    if (descriptor.source == ModelSource::Catalog) {
        auto pinned = pin_to_hub_commit(hub, descriptor, &cancel);
        // A cancelled pin goes on to the loop, which reports the cancel before it asks for anything.
        if (!pinned && !cancel.load(std::memory_order_relaxed))
            return core::fail(std::move(pinned).error());
        if (pinned)
            descriptor = std::move(*pinned);
    }
    return download_model_file(agent, descriptor, folder, cancel, options, on_state);
}

} // namespace quelvarn::models
