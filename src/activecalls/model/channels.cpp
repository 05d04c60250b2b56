#include "activecalls/model/channels.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quodex::model {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

Found<ChannelPtr> Channels::FindChannel(std::string_view name) const {
    std::string key = RemoveZombie(name);
    for (std::size_t i = 0; i < list_.size(); ++i) {
        const Channel& ch = *list_[i];
        // Nothing stores "Uniqueid" today; the fallback keeps records that would match.
        if (EqualFold(ch.Get("Channel"), key) || EqualFold(ch.Get("Uniqueid"), key))
            return {list_[i], static_cast<int>(i), {}};
    }
    return {nullptr, -1,
            Error::New(fmt::format("(FindChannel) could not find any Channel with channelName = {}", key))};
}

Found<ChannelPtr> Channels::FindChannelValue(const ChannelValue& name) const {
    if (const auto* s = std::get_if<std::string>(&name)) return FindChannel(*s);
    return {nullptr, -1, Error::New(fmt::format("(FindChannel) channelname = {}", ValueText(name)))};
}

Found<ChannelPtr> Channels::FindLocal1(std::string_view name) const {
    if (!name.starts_with("Local/") || !name.ends_with(";2"))
        return {nullptr, -1, Error::New(fmt::format("(FindLocal1) Local2Name = {}", name))};
    std::string local1(name);
    local1.back() = '1';
    local1 = RemoveZombie(local1);
    for (std::size_t i = 0; i < list_.size(); ++i) {
        if (EqualFold(list_[i]->Get("Channel"), local1)) return {list_[i], static_cast<int>(i), {}};
    }
    return {nullptr, -1, Error::New(fmt::format("(FindLocal1) could not find Local1 channel {} ", local1))};
}

Found<ChannelPtr> Channels::FindLocal1Value(const ChannelValue& name) const {
    if (const auto* s = std::get_if<std::string>(&name)) return FindLocal1(*s);
    return {nullptr, -1, Error::New(fmt::format("(FindLocal1) channelname = {}", ValueText(name)))};
}

Error Channels::Delete(int index) {
    if (Error err = CheckDeleteIndex(index, list_.size(), "Channels")) return err;
    list_.erase(list_.begin() + index);
    return {};
}

std::string Channels::String() const {
    std::string out = "[";
    for (std::size_t i = 0; i < list_.size(); ++i) {
        if (i > 0) out.push_back(',');
        list_[i]->AppendJSON(out);
    }
    out.push_back(']');
    return out;
}

}  // namespace quodex::model
