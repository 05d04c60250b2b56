#include "activecalls/model/channel.hpp"

#include <fmt/format.h>

#include <ctime>

#include "util/json_writer.hpp"

namespace quodex::model {
namespace {

constexpr std::string_view kLocalPrefix = "Local/";

// The name when "Channel" holds text; nullopt otherwise.
std::optional<std::string_view> TextName(const Channel& ch) {
    const ChannelValue* v = ch.Value("Channel");
    if (v == nullptr) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return std::string_view(*s);
    return std::nullopt;
}

bool IsLocalHalf(const Channel& ch, std::string_view suffix) {
    auto name = TextName(ch);
    return name && name->starts_with(kLocalPrefix) && name->ends_with(suffix);
}

}  // namespace

std::string Channel::Get(std::string_view key) const {
    const ChannelValue* v = Value(key);
    if (v == nullptr) return {};
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    return {};
}

std::optional<long long> Channel::GetInt(std::string_view key) const {
    const ChannelValue* v = Value(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* n = std::get_if<long long>(v)) return *n;
    return std::nullopt;
}

const ChannelValue* Channel::Value(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

bool Channel::IsDefined(std::string_view key) const {
    return values_.find(key) != values_.end();
}

void Channel::Set(std::string_view key, ChannelValue value) {
    auto it = values_.find(key);
    if (it == values_.end()) {
        values_.emplace(std::string(key), std::move(value));
    } else {
        it->second = std::move(value);
    }
}

bool Channel::IsChannel() const {
    auto name = TextName(*this);
    return name && !name->starts_with(kLocalPrefix);
}

bool Channel::IsLocal1() const {
    return IsLocalHalf(*this, ";1");
}

bool Channel::IsLocal2() const {
    return IsLocalHalf(*this, ";2");
}

void Channel::Inc() {
    Set("update", GetInt("update").value_or(0) + 1);
}

std::string Channel::String() const {
    std::string out;
    AppendJSON(out);
    return out;
}

void Channel::AppendJSON(std::string& out) const {
    json::ObjectWriter w(out);
    for (const auto& [key, value] : values_) {
        if (const auto* s = std::get_if<std::string>(&value)) {
            w.String(key, *s);
        } else if (const auto* n = std::get_if<long long>(&value)) {
            w.Raw(key, std::to_string(*n));
        } else {
            w.String(key, FormatRFC3339Nano(std::get<TimePoint>(value)));
        }
    }
    w.Close();
}

bool DeepEqual(const ChannelPtr& a, const ChannelPtr& b) {
    if (a == b) return true;
    return a && b && *a == *b;
}

std::string ChannelName(const ChannelPtr& ch) {
    return ch ? ch->Get("Channel") : std::string();
}

std::string RemoveZombie(std::string_view name) {
    // The caller-id pattern's first group, without the regular-expression engine: RE2 would stop
    // at the first byte that is not valid UTF-8, the suffix rule does not.
    return std::string(name.substr(0, name.find('<')));
}

std::string FormatRFC3339Nano(TimePoint t) {
    using namespace std::chrono;
    auto secs = floor<seconds>(t);
    auto nanos = duration_cast<nanoseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
    std::tm local{};
    localtime_r(&tt, &local);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900,
                                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (nanos != 0) {
        std::string frac = fmt::format("{:09}", nanos);
        while (frac.back() == '0') frac.pop_back();
        out.append(".").append(frac);
    }
    long offset = local.tm_gmtoff;
    if (offset == 0) {
        out.push_back('Z');
    } else {
        char sign = offset < 0 ? '-' : '+';
        if (offset < 0) offset = -offset;
        out.append(fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60));
    }
    return out;
}

std::string ValueText(const ChannelValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<long long>(&v)) return std::to_string(*n);
    return FormatRFC3339Nano(std::get<TimePoint>(v));
}

}  // namespace quodex::model
