/*
 * Builds ordered JSON objects for a hub file and for a link inspection that embeds it. Keys are
 * set in a fixed order, optional fields go through core::json_or_null, and the file's own
 * inspection is rendered by gguf_inspection_json.
 */
#include <models/link_inspection.h>

namespace quelvarn::models {

core::OrderedJson hub_file_json(HubFile const& file) {
    core::OrderedJson json = core::OrderedJson::object();
    json["owner"] = file.owner;
    json["repo"] = file.repo;
    json["path"] = file.path;
    json["file_name"] = file.file_name;
    json["revision"] = file.revision;
    json["size_bytes"] = file.size_bytes;
    json["sha256"] = file.sha256;
    json["license"] = core::json_or_null(file.license);
    json["url"] = file.url;
    json["inspection"] = core::json_or_null(file.inspection, gguf_inspection_json);
    return json;
}

core::OrderedJson link_inspection_json(LinkInspection const& inspection) {
    core::OrderedJson json = core::OrderedJson::object();
    json["file"] = hub_file_json(inspection.file);
    // Problems keep their order from inspection.problems; when there are none the result is an
    // empty array, not null.
    auto problems = core::OrderedJson::array();
    for (auto const& problem : inspection.problems)
        problems.push_back(gguf_problem_json(problem));
    json["problems"] = std::move(problems);
    // The fit verdict is written as its name, not as its numeric value.
    json["fit"] = hardware::fit_verdict_name(inspection.fit);
    json["memory_class_gb"] = core::json_or_null(inspection.memory_class_gb);
    json["estimated_memory_bytes"] = core::json_or_null(inspection.estimated_memory_bytes);
    return json;
}

} // namespace quelvarn::models
