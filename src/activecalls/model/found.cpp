/*
 * Checks a list position before a delete and words the error; an empty Error means the position is
 * valid.
 */
#include "activecalls/model/found.hpp"

#include <string>

namespace quodex::model {

Error CheckDeleteIndex(int index, std::size_t size, std::string_view list_name) {
    if (index < 0) return Error::New("(Delete) key index shouldn't be less than zero.");
    // With size 0 this refuses index 0 too, so an empty list accepts no position.
    if (static_cast<std::size_t>(index) >= size) {
        std::string text = "(Delete) key index shouldn't be bigger than total ";
        text.append(list_name).append(".");
        return Error::New(std::move(text));
    }
    return {};
}

}  // namespace quodex::model
