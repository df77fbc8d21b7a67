#pragma once
// One visitor made of several lambdas, for std::visit over the runtime's state variants.

namespace quelvarn::llama {

template <class... Visitors> struct Overloaded : Visitors... { using Visitors::operator()...; };

} // namespace quelvarn::llama
