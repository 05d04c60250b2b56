#include "activecalls/ami/ami_struct.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "util/json_writer.hpp"

namespace quodex::ami {

const re2::RE2& HeaderPattern() {
    static const re2::RE2 re(R"((?m)^(\w[^:]*):\s(.*)\s$)");
    return re;
}

const re2::RE2& CallerIdPattern() {
    static const re2::RE2 re(R"(([^<]*)(<.*>)?)");
    return re;
}

Error PrepareAmiPatterns() {
    if (!HeaderPattern().ok() || !CallerIdPattern().ok()) return Error::New("Error in regexp Compile");
    return {};
}

const std::pair<std::string, std::string>* AmiStruct::Find(std::string_view name) const {
    for (const auto& h : headers_)
        if (h.first == name) return &h;
    return nullptr;
}

void AmiStruct::Set(std::string_view name, std::string_view value) {
    for (auto& h : headers_) {
        if (h.first == name) {
            h.second.assign(value);
            return;
        }
    }
    headers_.emplace_back(name, value);
}

std::string AmiStruct::Get(std::string_view name) const { return std::string(View(name)); }

std::string_view AmiStruct::View(std::string_view name) const {
    const auto* h = Find(name);
    return h ? std::string_view(h->second) : std::string_view();
}

bool AmiStruct::IsDefined(std::string_view name) const { return Find(name) != nullptr; }

std::string AmiStruct::GetChannelName() const {
    for (std::string_view key : {"Channel", "Channel1", "Source"})
        if (const auto* h = Find(key)) return h->second;
    return {};
}

std::string AmiStruct::GetState() const {
    if (const auto* h = Find("ChannelStateDesc")) return h->second;
    return Get("State");
}

std::string AmiStruct::GetClidNum() const {
    if (const auto* h = Find("CallerIDNum")) return h->second;
    return Get("CallerID");
}

std::string AmiStruct::String() const {
    std::vector<const std::pair<std::string, std::string>*> sorted;
    sorted.reserve(headers_.size());
    std::size_t bytes = 2;
    for (const auto& h : headers_) {
        sorted.push_back(&h);
        bytes += h.first.size() + h.second.size() + 6;
    }
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out;
    out.reserve(bytes);
    json::ObjectWriter w(out);
    for (const auto* h : sorted) w.String(h->first, h->second);
    w.Close();
    return out;
}

Result<AmiStruct> createAmiStruct(std::string_view text) {
    AmiStruct m;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece name, value;
    while (re2::RE2::FindAndConsume(&input, HeaderPattern(), &name, &value))
        m.Set(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    if (m.size() == 0)
        return Error::New("ActiveCalls: (createAmiStruct) can't read asterisk ami massage update");
    return m;
}

}  // namespace quodex::ami
