#include "activecalls/ami/ami_action.hpp"

namespace quodex::ami {
namespace {

void AppendClean(std::string& out, std::string_view s) {
    for (char c : s)
        if (c != '\r' && c != '\n') out.push_back(c);
}

}  // namespace

AmiAction& AmiAction::Set(std::string_view name, std::string_view value) {
    for (auto& h : headers_) {
        if (h.first == name) {
            h.second.assign(value);
            return *this;
        }
    }
    headers_.emplace_back(name, value);
    return *this;
}

std::string AmiAction::Get(std::string_view name) const {
    for (const auto& h : headers_)
        if (h.first == name) return h.second;
    return {};
}

std::string AmiAction::String() const {
    std::string out = "Action: ";
    AppendClean(out, Get("Action"));
    out.append("\r\n");
    for (const auto& [name, value] : headers_) {
        if (name == "Action") continue;
        std::string clean_name;
        AppendClean(clean_name, name);
        if (clean_name == "Action") continue;  // a second Action line would start a new action
        out.append(clean_name).append(": ");
        AppendClean(out, value);
        out.append("\r\n");
    }
    out.append("\r\n");
    return out;
}

}  // namespace quodex::ami
