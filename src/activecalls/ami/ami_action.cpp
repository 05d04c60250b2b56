#include "activecalls/ami/ami_action.hpp"

namespace quodex::ami {
namespace {

// Where the first carriage return or line feed of `s` is, or s.size().
std::size_t LineBreak(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\r' || s[i] == '\n') return i;
    return s.size();
}

}  // namespace

// Names and values almost never hold a line break: what lies between breaks goes in one piece.
void AppendHeaderText(std::string& out, std::string_view s) {
    for (;;) {
        std::size_t i = LineBreak(s);
        out.append(s.data(), i);
        if (i == s.size()) return;
        s.remove_prefix(i + 1);
    }
}

AmiAction& AmiAction::Set(std::string_view name, std::string_view value) {
    for (auto& h : headers_) {
        if (h.first == name) {
            h.second.assign(value);
            return *this;
        }
    }
    // An action has a handful of headers: one allocation instead of one per doubling.
    if (headers_.empty()) headers_.reserve(4);
    headers_.emplace_back(name, value);
    return *this;
}

std::string AmiAction::Get(std::string_view name) const {
    for (const auto& h : headers_)
        if (h.first == name) return h.second;
    return {};
}

std::string AmiAction::String() const {
    std::string_view action;
    bool has_action = false;
    std::size_t size = 12;  // "Action: ", its line end and the empty line
    for (const auto& [name, value] : headers_) {
        if (!has_action && name == "Action") {
            action = value;
            has_action = true;
        }
        size += name.size() + value.size() + 4;
    }
    std::string out;
    out.reserve(size);
    out.append("Action: ");
    AppendHeaderText(out, action);
    out.append("\r\n");
    std::string clean_name;
    for (const auto& [name, value] : headers_) {
        if (name == "Action") continue;
        std::string_view shown = name;
        if (LineBreak(name) != name.size()) {
            clean_name.clear();
            AppendHeaderText(clean_name, name);
            shown = clean_name;
        }
        if (shown == "Action") continue;  // a second Action line would start a new action
        out.append(shown).append(": ");
        AppendHeaderText(out, value);
        out.append("\r\n");
    }
    out.append("\r\n");
    return out;
}

}  // namespace quodex::ami
