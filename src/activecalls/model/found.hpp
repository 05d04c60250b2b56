#pragma once
// What a lookup in one of the model's lists gives back: the entry, its position and the error.
#include <cstddef>
#include <string_view>

#include "util/error.hpp"

namespace quodex::model {

template <class T>
struct Found {
    T value{};       // the entry (a snapshot for lists held by value); empty on failure
    int index = -1;  // position in the list at the time of the lookup; -1 on failure
    Error err;

    bool ok() const { return !err; }
};

// The position check shared by every Delete of the model: `list_name` is the plural that the
// error names ("Channels", "Segments", "Calls", "CallSwitchs", "QuickDials").
Error CheckDeleteIndex(int index, std::size_t size, std::string_view list_name);

}  // namespace quodex::model
