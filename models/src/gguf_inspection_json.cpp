/*
 * Turns inspection results into JSON, and problems into keys and plain text. Each problem variant
 * maps by its index to a wire kind and a key in kProblems. A damaged tensor table instead takes
 * its key and fault kind from kFaults by its TensorTableFault. gguf_file_report_json extends the
 * object from gguf_inspection_json, which writes each problem through gguf_problem_json.
 */
#include <models/gguf_inspection.h>

#include <fmt/format.h>

#include "json_fields.h"

namespace quelvarn::models {

namespace {

// kind is the JSON value written for a problem or fault, and key is the message key returned for
// it.
struct ProblemWire {
    std::string_view kind;
    std::string_view key;
};

// Indexed like the variant's alternatives.
constexpr ProblemWire kProblems[] = {
    {"vision_projector", "models.import.problem.vision_projector"},
    {"embedding_model", "models.import.problem.embedding"},
    {"split_file", "models.import.problem.split"},
    {"unknown_architecture", "models.import.problem.architecture"},
    {"no_chat_template", "models.import.problem.no_template"},
    {"not_enough_disk", "models.import.problem.disk"},
    {"not_enough_memory", "models.import.problem.memory"},
    {"duplicate_key", "models.import.problem.duplicate_key"},
    {"incomplete_file", "models.import.problem.incomplete"},
    {"no_tensors", "models.import.problem.no_tensors"},
    {"damaged_tensor_table", ""}, // keyed by its fault
};
// Only the count is checked at compile time. The order of rows must be kept in step with the
// variant's alternatives by hand, because nothing else ties them together.
static_assert(std::size(kProblems) == std::variant_size_v<GgufProblem>);

// Indexed like TensorTableFault.
constexpr ProblemWire kFaults[] = {
    {"count", "models.import.problem.tensor_count"},
    {"alignment", "models.import.problem.tensor_alignment"},
    {"name", "models.import.problem.tensor_name"},
    {"duplicate_name", "models.import.problem.tensor_duplicate_name"},
    {"dimensions", "models.import.problem.tensor_dimensions"},
    {"size", "models.import.problem.tensor_size"},
    {"type", "models.import.problem.tensor_type"},
    {"row", "models.import.problem.tensor_row"},
    {"offset", "models.import.problem.tensor_offset"},
};
// The count matches only while Offset stays the last enumerator and the enumerators run from zero
// without gaps.
static_assert(std::size(kFaults) == static_cast<std::size_t>(TensorTableFault::Offset) + 1);

// fault must be one of the declared enumerators, because its value is used directly as the index.
ProblemWire const& fault_wire(TensorTableFault fault) {
    return kFaults[static_cast<std::size_t>(fault)];
}

} // namespace

// A damaged table's key comes from its fault, since its row in kProblems has an empty key.
std::string_view import_problem_key(GgufProblem const& problem) {
    if (auto const* damaged = std::get_if<gguf_problem::DamagedTensorTable>(&problem))
        return fault_wire(damaged->fault).key;
    return kProblems[problem.index()].key;
}

// Starts from the key and adds detail only for two problems: the two byte counts for an incomplete
// file, and the reader's detail text for a damaged table. Every other problem is returned as the
// bare key.
std::string import_problem_text(GgufProblem const& problem) {
    std::string text(import_problem_key(problem));
    if (auto const* incomplete = std::get_if<gguf_problem::IncompleteFile>(&problem))
        text += fmt::format(": the file ends at {} bytes, but its tensor data needs {}: it is incomplete or damaged",
                            incomplete->file_size_bytes, incomplete->needed_bytes);
    if (auto const* damaged = std::get_if<gguf_problem::DamagedTensorTable>(&problem))
        text += ": " + damaged->detail;
    return text;
}

// Every problem gets "kind", and the other fields depend on the alternative. needed_bytes appears
// for disk, memory and incomplete-file problems, each time with a different partner field.
core::OrderedJson gguf_problem_json(GgufProblem const& problem) {
    core::OrderedJson json;
    json["kind"] = kProblems[problem.index()].kind;
    if (auto const* damaged = std::get_if<gguf_problem::DamagedTensorTable>(&problem))
        json["fault"] = fault_wire(damaged->fault).kind;
    if (auto const* split = std::get_if<gguf_problem::SplitFile>(&problem))
        json["parts"] = split->parts;
    if (auto const* unknown = std::get_if<gguf_problem::UnknownArchitecture>(&problem))
        json["architecture"] = unknown->architecture;
    if (auto const* disk = std::get_if<gguf_problem::NotEnoughDisk>(&problem)) {
        json["needed_bytes"] = disk->needed_bytes;
        json["free_bytes"] = disk->free_bytes;
    }
    if (auto const* memory = std::get_if<gguf_problem::NotEnoughMemory>(&problem)) {
        json["needed_bytes"] = memory->needed_bytes;
        json["budget_bytes"] = memory->budget_bytes;
    }
    if (auto const* duplicate = std::get_if<gguf_problem::DuplicateKey>(&problem))
        json["key"] = duplicate->key;
    if (auto const* incomplete = std::get_if<gguf_problem::IncompleteFile>(&problem)) {
        json["file_size_bytes"] = incomplete->file_size_bytes;
        json["needed_bytes"] = incomplete->needed_bytes;
    }
    return json;
}

// Every key is written on every call: absent optionals become JSON null, and "problems" is an
// empty array when there are none.
core::OrderedJson gguf_inspection_json(GgufInspection const& inspection) {
    core::OrderedJson json;
    json["file_name"] = inspection.file_name;
    json["file_size_bytes"] = inspection.file_size_bytes;
    json["name"] = inspection.name;
    json["architecture"] = inspection.architecture;
    json["size_label"] = core::json_or_null(inspection.size_label);
    json["quantization"] = quantization_name(inspection.quantization);
    json["quantization_label"] = inspection.quantization_label;
    json["context_length"] = core::json_or_null(inspection.context_length);
    json["license"] = core::json_or_null(inspection.license);
    json["organization"] = core::json_or_null(inspection.organization);
    json["languages"] = inspection.languages;
    json["has_chat_template"] = inspection.has_chat_template;
    json["thinking"] = thinking_support_name(inspection.thinking);
    json["sampling"] = core::json_or_null(inspection.sampling, sampling_json);
    json["estimated_memory_bytes"] = inspection.estimated_memory_bytes;
    json["problems"] = core::OrderedJson::array();
    for (auto const& problem : inspection.problems)
        json["problems"].push_back(gguf_problem_json(problem));
    return json;
}

// The report fields are added to the same object as the inspection, so their names must not clash
// with the inspection's keys.
core::OrderedJson gguf_file_report_json(GgufFileReport const& report) {
    auto json = gguf_inspection_json(report.inspection);
    json["fit"] = hardware::fit_verdict_name(report.fit);
    json["memory_class_gb"] = core::json_or_null(report.memory_class_gb);
    json["free_disk_bytes"] = core::json_or_null(report.free_disk_bytes);
    return json;
}

} // namespace quelvarn::models
