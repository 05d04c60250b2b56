/*
 * Replaces the five characters that HTML treats specially with entities, in a single pass, so the
 * & of an entity just written is not escaped again.
 */
#include "util/html_escape.hpp"

namespace quodex {

std::string HtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '&': out.append("&amp;"); break;
            case '"': out.append("&#34;"); break;
            case '\'': out.append("&#39;"); break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace quodex
