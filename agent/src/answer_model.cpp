/*
 * Joins the text of a model's answer pieces as they stream in, drops pieces of other kinds, and
 * trims white space at both ends.
 */
#include <agent/answer_model.h>

#include <core/text.h>

namespace quelvarn::agent {

core::Result<std::string> collect_answer_text(AnswerModel& model, AnswerRequest const& request) {
    std::string text;
    TRY_VOID(model.generate(request, [&text](AnswerPiece const& piece) {
        if (piece.kind == AnswerPiece::Kind::Answer)
            text += piece.text;
    }));
    return std::string(core::trim_white_space(text));
}

} // namespace quelvarn::agent
