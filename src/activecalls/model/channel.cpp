#include "activecalls/model/channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <set>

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

const std::string& EmptyText() {
    static const std::string empty;
    return empty;
}

// One shared copy of every key ever set. Keys come from this program and from the names of the
// variables it asks the exchange for, so the set stays small; it is never shrunk.
const std::string* InternKey(std::string_view key) {
    static std::mutex mu;
    static std::set<std::string, std::less<>> keys;
    std::lock_guard lock(mu);
    auto it = keys.find(key);
    if (it == keys.end()) it = keys.emplace(key).first;
    return &*it;
}

std::atomic<std::uint64_t> name_epoch{0};

}  // namespace

Channel::Entry::Entry(std::string_view k, ChannelValue v) : key(InternKey(k)), value(std::move(v)) {}

Channel::Channel(std::initializer_list<Entry> values) {
    for (const Entry& e : values) Set(*e.key, e.value);
}

Channel& Channel::operator=(const Channel& other) {
    if (this == &other) return *this;
    // Assignment changes the content, not the lists the record belongs to; they follow its keys.
    std::string old_name = Get("Channel");
    std::string old_uid = Get("Uniqueid");
    values_ = other.values_;
    if (old_name != Get("Channel")) {
        ++name_version_;
        if (name_watched_) name_epoch.fetch_add(1, std::memory_order_relaxed);
    }
    for (const Owner& o : std::vector<Owner>(owners_)) {
        if (old_name != Get("Channel")) o.list->KeyChanged(*this, o.slot, "Channel", old_name);
        if (old_uid != Get("Uniqueid")) o.list->KeyChanged(*this, o.slot, "Uniqueid", old_uid);
    }
    return *this;
}

Channel::Values::const_iterator Channel::Lower(std::string_view key) const {
    return std::lower_bound(values_.begin(), values_.end(), key,
                            [](const Entry& e, std::string_view k) { return std::string_view(*e.key) < k; });
}

const std::string& Channel::Get(std::string_view key) const {
    const ChannelValue* v = Value(key);
    if (v == nullptr) return EmptyText();
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    return EmptyText();
}

std::optional<long long> Channel::GetInt(std::string_view key) const {
    const ChannelValue* v = Value(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* n = std::get_if<long long>(v)) return *n;
    return std::nullopt;
}

const ChannelValue* Channel::Value(std::string_view key) const {
    auto it = Lower(key);
    return (it == values_.end() || *it->key != key) ? nullptr : &it->value;
}

bool Channel::IsDefined(std::string_view key) const {
    return Value(key) != nullptr;
}

void Channel::Set(std::string_view key, ChannelValue value) {
    const bool is_name = key == "Channel";
    const bool indexed = is_name || (IsIndexedKey(key) && !owners_.empty());
    std::string old_text;
    if (indexed) old_text = Get(key);

    // Records get about a dozen keys; room for them at once saves the growth steps.
    if (values_.capacity() == 0) values_.reserve(12);
    auto it = values_.begin() + (Lower(key) - values_.cbegin());
    if (it == values_.end() || *it->key != key) {
        values_.insert(it, Entry(key, std::move(value)));
    } else {
        it->value = std::move(value);
    }

    if (!indexed) return;
    const std::string& now = Get(key);
    // Lists find records by the text alone: the same text changes nothing for them.
    if (now == old_text) return;
    if (is_name) {
        ++name_version_;
        if (name_watched_) name_epoch.fetch_add(1, std::memory_order_relaxed);
    }
    // An indexer may attach or detach records while told; work on a copy of the list.
    for (const Owner& o : std::vector<Owner>(owners_)) o.list->KeyChanged(*this, o.slot, key, old_text);
}

void Channel::Attach(ChannelIndexer* list, std::uint32_t slot) {
    owners_.push_back({list, slot});
}

void Channel::Detach(const ChannelIndexer* list, std::uint32_t slot) {
    for (auto it = owners_.begin(); it != owners_.end(); ++it) {
        if (it->list == list && it->slot == slot) {
            owners_.erase(it);
            return;
        }
    }
}

void Channel::MoveSlot(const ChannelIndexer* list, std::uint32_t from, std::uint32_t to) {
    for (Owner& o : owners_) {
        if (o.list == list && o.slot == from) {
            o.slot = to;
            return;
        }
    }
}

std::uint64_t Channel::NameEpoch() {
    return name_epoch.load(std::memory_order_relaxed);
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
    for (const auto& [key_ptr, value] : values_) {
        const std::string& key = *key_ptr;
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

const std::string& ChannelName(const ChannelPtr& ch) {
    return ch ? ch->Get("Channel") : EmptyText();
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
