/*
 * Reads document task requests from JSON and writes plans and coverage back as JSON for the page.
 * Parsing runs the text through parse_json_strict, checks for an object and then reads each
 * member, returning the first failure as invalid_input naming the field or value. Writing emits
 * the plan fields in a fixed order, with coverage nested as its own object and a text key beside
 * it.
 */
#include <documents/task_plan.h>

#include <fmt/format.h>

#include <core/text.h>

namespace quelvarn::documents {

namespace {

// An absent optional member yields an empty string, but a member that is present and not a string
// fails even when it is optional.
core::Result<std::string> text_member(core::Json const& object, std::string_view key, bool required) {
    auto const* value = core::find_member(object, key);
    if (!value) {
        if (required)
            return core::fail(core::CoreError::invalid_input(fmt::format("missing field `{}`", key)));
        return std::string();
    }
    if (!value->is_string())
        return core::fail(core::CoreError::invalid_input(fmt::format("`{}` must be a string", key)));
    return value->get<std::string>();
}

} // namespace

core::Result<DocumentTask> document_task_from_name(std::string_view name) {
    // Only the exact lowercase JSON names are accepted; the capitalised log names are rejected.
    auto const task = parse_document_task(name);
    if (!task)
        return core::fail(core::CoreError::invalid_input(
            fmt::format("unknown document task `{}`, expected summarize, ask or translate", core::excerpt(name))));
    return *task;
}

core::Result<DocumentTask> document_task_from_json(core::Json const& value) {
    if (!value.is_string())
        return core::fail(core::CoreError::invalid_input("a document task must be a string"));
    return document_task_from_name(value.get<std::string>());
}

core::Result<DocumentTaskRequest> document_task_request_from_json(core::Json const& value) {
    if (!value.is_object())
        return core::fail(core::CoreError::invalid_input("a document task request must be an object"));
    DocumentTaskRequest request;
    // Members are read in this order, so a missing documentId is reported before any problem with
    // the task.
    request.document_id = TRY(text_member(value, "documentId", true));
    auto const task_name = TRY(text_member(value, "task", true));
    request.task = TRY(document_task_from_name(task_name));
    // input is optional here; run_document_task rejects it as blank only for Ask and Translate.
    request.input = TRY(text_member(value, "input", false));
    return request;
}

core::Result<DocumentTaskRequest> parse_document_task_request(std::string_view text) {
    auto const parsed = TRY(core::parse_json_strict(text));
    return document_task_request_from_json(parsed);
}

core::OrderedJson coverage_json(Coverage const& coverage) {
    core::OrderedJson out = core::OrderedJson::object();
    // Complete and MultiPass each report a single chunk count. Any other alternative is read as
    // Partial through std::get, with the chunks used, the total and the fraction.
    if (auto const* complete = std::get_if<coverage::Complete>(&coverage)) {
        out["coverage"] = "complete";
        out["chunks"] = complete->chunks;
    } else if (auto const* multi = std::get_if<coverage::MultiPass>(&coverage)) {
        out["coverage"] = "multi_pass";
        out["chunks"] = multi->chunks;
    } else {
        auto const& partial = std::get<coverage::Partial>(coverage);
        out["coverage"] = "partial";
        out["chunks_used"] = partial.chunks_used;
        out["chunks_total"] = partial.chunks_total;
        // Widened to double the fraction would print as 0.800000011920929 rather than 0.8.
        out["fraction"] = core::shortest_f32(partial.fraction);
    }
    return out;
}

// Uses the same three-way split as coverage_json, giving one key per coverage kind.
std::string_view coverage_key(Coverage const& coverage) {
    if (std::holds_alternative<coverage::Complete>(coverage))
        return "documents.coverage.complete";
    if (std::holds_alternative<coverage::MultiPass>(coverage))
        return "documents.coverage.multi_pass";
    return "documents.coverage.partial";
}

core::OrderedJson document_task_plan_json(DocumentTaskPlan const& plan) {
    core::OrderedJson out = core::OrderedJson::object();
    out["document_id"] = plan.document_id;
    // Writes the JSON name, so the value parses back through document_task_from_name.
    out["task"] = document_task_name(plan.task);
    out["context_length"] = plan.context_length;
    out["estimated_tokens"] = plan.estimated_tokens;
    out["chunk_count"] = plan.chunk_count;
    out["passes"] = plan.passes;
    out["coverage"] = coverage_json(plan.coverage);
    out["coverage_key"] = coverage_key(plan.coverage);
    out["document_truncated"] = plan.document_truncated;
    return out;
}

} // namespace quelvarn::documents
