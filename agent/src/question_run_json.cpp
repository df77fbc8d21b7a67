/*
 * Turns progress steps and finished answers into ordered JSON objects with camelCase keys. Each
 * answer lists its sources with citations, then its hits with their matched lines, then the counts
 * and flags.
 */
#include <agent/question_run.h>

#include "source_json.h"

namespace quelvarn::agent {

namespace {

core::OrderedJson hit_json(SearchHit const& hit) {
    auto lines = core::OrderedJson::array();
    for (auto const& line : hit.lines)
        lines.push_back(core::OrderedJson{{"line", line.line}, {"text", line.text}, {"redacted", line.redacted}});
    core::OrderedJson json;
    json["grantId"] = hit.grant_id;
    json["relativePath"] = hit.relative_path;
    json["name"] = hit.name;
    json["extension"] = hit.extension;
    json["sizeBytes"] = hit.size_bytes;
    // An absent modification time is written as null.
    json["modifiedAt"] = core::json_or_null(hit.modified_at);
    json["lines"] = std::move(lines);
    return json;
}

} // namespace

core::OrderedJson agent_progress_json(AgentProgress const& progress) {
    core::OrderedJson json;
    json["step"] = progress.step;
    json["action"] = progress.action;
    json["detail"] = progress.detail;
    return json;
}

core::OrderedJson agent_answer_json(AgentAnswer const& answer) {
    auto sources = core::OrderedJson::array();
    for (auto const& source : answer.sources)
        sources.push_back(detail::source_json(source, detail::WithCitation::Yes));
    auto hits = core::OrderedJson::array();
    for (auto const& hit : answer.hits)
        hits.push_back(hit_json(hit));
    core::OrderedJson json;
    json["text"] = answer.text;
    json["sources"] = std::move(sources);
    json["hits"] = std::move(hits);
    json["filesExamined"] = answer.files_examined;
    json["bytesRead"] = answer.bytes_read;
    json["millis"] = answer.millis;
    // The stop reason is written as its name, not as a number.
    json["stoppedBecause"] = stop_reason_name(answer.stopped_because);
    json["guessed"] = answer.guessed;
    json["explanation"] = answer.explanation;
    json["injectionSeen"] = answer.injection_seen;
    json["redacted"] = answer.redacted;
    json["searchOnly"] = answer.search_only;
    return json;
}

} // namespace quelvarn::agent
