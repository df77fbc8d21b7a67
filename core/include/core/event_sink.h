#pragma once
// Where the back end's events for the page go: a named event (`ai://chat`, …) with its JSON payload.
// The window's application handle is one; the command line and tests bring their own. Any thread may
// emit; events sent from one thread arrive in the order sent. Emitting never blocks on the page.

#include <string_view>

#include <core/json.h>

namespace quelvarn::core {

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, OrderedJson payload) = 0;
};

} // namespace quelvarn::core
