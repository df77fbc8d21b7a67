#pragma once
// A model-hub file link turned into a file pinned to one commit: the hub's commit for the link's
// revision, the file's size and SHA-256 from the folder listing, a header probe of its first 16 MiB, and
// what this machine makes of it. Nothing is stored; the probe's temporary copy is always removed.
//
// Any thread; each call blocks for up to three hub requests (60 s each at most). Calls may run side by
// side: each makes its own client.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <core/json.h>
#include <hardware/memory_budget.h>
#include <models/download.h>
#include <models/gguf_inspection.h>
#include <models/hub_client.h>
#include <models/hub_link.h>
#include <models/model_records.h>

namespace quelvarn::models {

inline constexpr std::uint64_t kHeaderProbeBytes = 16'777'216;     // 16 MiB
inline constexpr std::uint64_t kLinkMemoryAllowance = 872'415'232; // 832 MiB
inline constexpr std::uint64_t kLinkDiskHeadroom = 2'147'483'648;  // 2 GiB

// The resolved file, pinned to a commit.
struct HubFile {
    std::string owner;
    std::string repo;
    std::string path;
    std::string file_name;
    std::string revision; // the commit, never the link's branch or tag
    std::uint64_t size_bytes = 0;
    std::string sha256; // lower case
    std::optional<std::string> license;
    std::string url; // {hub}/{owner}/{repo}/resolve/{commit}/{path}
    std::optional<GgufInspection> inspection;

    bool operator==(HubFile const&) const = default;
};

struct LinkInspection {
    HubFile file;
    std::vector<GgufProblem> problems; // the file's own, then memory, then disk
    hardware::FitVerdict fit = hardware::FitVerdict::Unknown;
    std::optional<std::uint32_t> memory_class_gb;
    std::optional<std::uint64_t> estimated_memory_bytes;

    bool operator==(LinkInspection const&) const = default;
};

// The keys in wire order; the inspection as its sixteen fields.
core::OrderedJson hub_file_json(HubFile const& file);
core::OrderedJson link_inspection_json(LinkInspection const& inspection);

// The commit of the link's revision and the file's listing entry, without the probe. Failures as
// HubClient's, and models.link.problem.missing, "Hugging Face returned no SHA-256 for the file".
[[nodiscard]] core::Result<HubFile> resolve_hub_file(HubClient const& client, HubLink const& link);

// The GGUF inspection of the file's first 16 MiB, copied to "quelvarn-header-{pid}-{ns}.gguf" in the
// temporary folder (created new, always removed). Nothing when any step fails.
std::optional<GgufInspection> probe_remote_gguf_header(HubClient const& client, std::string const& url,
                                                       std::string_view file_name, std::uint64_t size_bytes,
                                                       ArchitectureCheck const& architecture_check);

// The descriptor the download of a resolved file installs: id "hf-" + slug of "{owner}-{stem}" (80),
// source link, publisher "{owner} (Hugging Face)", the file's size, digest, licence and pinned address.
ModelDescriptor descriptor_from_link(HubFile const& file);

// The whole inspection of a pasted link. `machine` is asked once the file is known; its failure (the
// settings cannot be read) fails the inspection.
[[nodiscard]] core::Result<LinkInspection> inspect_hub_link(HubClientOptions const& hub, std::string_view url,
                                                            ArchitectureCheck const& architecture_check,
                                                            std::function<core::Result<MachineFacts>()> const& machine);

// A catalogue download made verifiable: an entry that carries its own digest is returned as it is; any
// other has its address (a hub file link) resolved on the hub to the commit of its revision and the
// listed SHA-256, and comes back pinned to that commit with that digest. A listed size that differs from
// the entry's is InvalidInput naming both sizes; hub failures are those of resolve_hub_file. A raised
// `cancel` ends the hub's requests (HubClient::create).
[[nodiscard]] core::Result<ModelDescriptor> pin_to_hub_commit(HubClientOptions const& hub, ModelDescriptor descriptor,
                                                              std::atomic<bool> const* cancel = nullptr);

// download_model_file of the descriptor, a catalogue entry first pinned with pin_to_hub_commit (its
// failure ends the download before anything is written). A cancel ends the hub's requests too; the
// download then reports only cancelled.
[[nodiscard]] core::Result<std::filesystem::path>
download_pinned_model_file(HubClientOptions const& hub, std::shared_ptr<net::HttpAgent const> const& agent,
                           ModelDescriptor descriptor, std::filesystem::path const& folder,
                           std::atomic<bool> const& cancel, DownloadOptions const& options,
                           DownloadCallback const& on_state);

} // namespace quelvarn::models
