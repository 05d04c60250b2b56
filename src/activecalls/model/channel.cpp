#include "activecalls/model/channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "util/json_writer.hpp"

namespace quodex::model {
namespace {

constexpr std::string_view kLocalPrefix = "Local/";

// The text of v; nullopt when v is absent or holds another kind.
std::optional<std::string_view> TextOf(const PackedValue* v) {
    if (v == nullptr || !v->is_text()) return std::nullopt;
    return v->text();
}

bool IsLocalHalf(const PackedValue* name_value, std::string_view suffix) {
    auto name = TextOf(name_value);
    return name && name->starts_with(kLocalPrefix) && name->ends_with(suffix);
}

PackedValue Pack(const ChannelValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return PackedValue::Text(*s);
    if (const auto* n = std::get_if<long long>(&v)) return PackedValue::Int(*n);
    return PackedValue::Time(std::get<TimePoint>(v));
}

ChannelValue Unpack(const PackedValue& v) {
    switch (v.kind()) {
        case PackedValue::Kind::kInt:
            return v.integer();
        case PackedValue::Kind::kTime:
            return v.time();
        case PackedValue::Kind::kText:
            break;
    }
    return std::string(v.text());
}

// A key of up to 16 bytes is told apart from every other by its length, its first and its last
// eight bytes (fewer for shorter keys, overlapping for keys under 16); these also make its hash.
struct KeyWords {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
};

KeyWords WordsOf(std::string_view s) {
    KeyWords w;
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n >= 8) {
        std::memcpy(&w.head, p, 8);
        std::memcpy(&w.tail, p + n - 8, 8);
    } else if (n >= 4) {
        std::uint32_t head = 0, tail = 0;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        w.head = head;
        w.tail = tail;
    } else if (n > 0) {
        w.head = std::uint64_t(static_cast<unsigned char>(p[0])) |
                 std::uint64_t(static_cast<unsigned char>(p[n / 2])) << 8 |
                 std::uint64_t(static_cast<unsigned char>(p[n - 1])) << 16;
    }
    return w;
}

std::size_t HashOf(const KeyWords& w, std::size_t n) {
    std::uint64_t h = (w.head ^ std::rotl(w.tail, 31) ^ n) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

struct KeyText {
    std::string text;
    KeyWords words;
    std::uint32_t number = 0;

    bool Is(std::string_view key, const KeyWords& w) const {
        return text.size() == key.size() && words.head == w.head && words.tail == w.tail &&
               (key.size() <= 16 || std::memcmp(text.data(), key.data(), key.size()) == 0);
    }
};

// Every key ever set gets a number and one shared copy of its text. Keys come from this program
// and from the names of the variables it asks the exchange for, so there are few; they are never
// forgotten. Records of different models may be built on different threads, and nearly every
// key a record is given is known already: finding a known key takes no lock (a hash table of
// atomic slots, replaced whole when it grows), only a new key does.
class KeyRegistry {
  public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    KeyRegistry() { tables_.push_back(NewTable(64)); table_.store(tables_.back().get()); }

    // The number of key; kNone when no record ever held it.
    std::uint32_t Find(std::string_view key) const {
        return FindIn(*table_.load(std::memory_order_acquire), key, WordsOf(key));
    }

    std::uint32_t Intern(std::string_view key) {
        if (std::uint32_t found = Find(key); found != kNone) return found;
        std::lock_guard lock(mu_);
        const KeyWords words = WordsOf(key);
        if (std::uint32_t found = FindIn(*tables_.back(), key, words); found != kNone) return found;
        const std::uint32_t number = count_++;
        auto [chunk, at] = Locate(number);
        if (!chunks_[chunk].load(std::memory_order_relaxed))
            chunks_[chunk].store(new KeyText[kFirstChunk << chunk], std::memory_order_release);
        KeyText& k = chunks_[chunk].load(std::memory_order_relaxed)[at];
        k.text.assign(key);
        k.words = words;
        k.number = number;
        // At most half full, so that a search always ends at a free slot.
        if (2 * count_ > tables_.back()->size) {
            tables_.push_back(NewTable(2 * tables_.back()->size));
            for (std::uint32_t n = 0; n + 1 < count_; ++n) Place(*tables_.back(), Text(n));
            table_.store(tables_.back().get(), std::memory_order_release);
        }
        Place(*tables_.back(), k);
        return number;
    }

    const KeyText& Text(std::uint32_t number) const {
        auto [chunk, at] = Locate(number);
        return chunks_[chunk].load(std::memory_order_acquire)[at];
    }

  private:
    struct Table {
        std::size_t size;                                     // a power of two
        std::unique_ptr<std::atomic<const KeyText*>[]> slots;  // nullptr is free
    };
    // Chunk c holds kFirstChunk << c texts, so a text never moves once written.
    static constexpr std::uint32_t kFirstChunk = 32;
    static constexpr int kChunks = 27;  // room for every number below kNone

    static std::unique_ptr<Table> NewTable(std::size_t size) {
        auto t = std::make_unique<Table>();
        t->size = size;
        t->slots = std::make_unique<std::atomic<const KeyText*>[]>(size);  // all free
        return t;
    }

    static std::pair<int, std::uint32_t> Locate(std::uint32_t number) {
        const int chunk = std::bit_width(number / kFirstChunk + 1) - 1;
        return {chunk, number - kFirstChunk * ((1u << chunk) - 1)};
    }

    static std::uint32_t FindIn(const Table& t, std::string_view key, const KeyWords& words) {
        for (std::size_t i = HashOf(words, key.size());; ++i) {
            const KeyText* k = t.slots[i & (t.size - 1)].load(std::memory_order_acquire);
            if (k == nullptr) return kNone;
            if (k->Is(key, words)) return k->number;
        }
    }

    static void Place(Table& t, const KeyText& k) {
        std::size_t i = HashOf(k.words, k.text.size());
        while (t.slots[i & (t.size - 1)].load(std::memory_order_relaxed) != nullptr) ++i;
        t.slots[i & (t.size - 1)].store(&k, std::memory_order_release);
    }

    std::atomic<const Table*> table_{nullptr};
    std::atomic<KeyText*> chunks_[kChunks] = {};
    std::mutex mu_;
    std::uint32_t count_ = 0;                    // under mu_
    std::vector<std::unique_ptr<Table>> tables_;  // under mu_; the replaced ones stay for readers
};

KeyRegistry& Keys() {
    static KeyRegistry* keys = new KeyRegistry;  // never destroyed: records may outlive statics
    return *keys;
}

// The numbers of the keys that the lists index.
std::uint32_t NameKey() {
    static const std::uint32_t n = Keys().Intern("Channel");
    return n;
}
std::uint32_t UidKey() {
    static const std::uint32_t n = Keys().Intern("Uniqueid");
    return n;
}

std::atomic<std::uint64_t> name_epoch{0};

// Records are created by the Newchannel handling with ten keys at once; later keys (a dial mark,
// recording variables) come one or two at a time.
constexpr std::uint32_t kFirstCapacity = 10;
constexpr std::uint32_t kGrowth = 2;

}  // namespace

Channel::Entry::Entry(std::string_view k, ChannelValue v)
    : key(&Keys().Text(Keys().Intern(k)).text), value(std::move(v)) {}

Channel::Channel(std::initializer_list<Entry> values) {
    for (const Entry& e : values) Set(*e.key, e.value);
}

Channel::Channel(const Channel& other) {
    CopyValues(other);
}

Channel::~Channel() {
    Clear();
    ::operator delete(values_);
}

void Channel::Clear() {
    for (std::uint32_t i = 0; i < size_; ++i) values_[i].Free();
    size_ = 0;
}

// Replaces the values with copies of other's; the lists the record belongs to stay as they are.
void Channel::CopyValues(const Channel& other) {
    Clear();
    if (capacity_ < other.size_) Reallocate(other.size_);
    for (std::uint32_t i = 0; i < other.size_; ++i) {
        values_[i] = other.values_[i].Clone();
        size_ = i + 1;
    }
}

void Channel::Reallocate(std::uint32_t capacity) {
    auto* block = static_cast<PackedValue*>(::operator new(capacity * sizeof(PackedValue)));
    // The values move as bytes (see PackedValue): their heap blocks go with them.
    if (size_ > 0) std::memcpy(static_cast<void*>(block), values_, size_ * sizeof(PackedValue));
    ::operator delete(values_);
    values_ = block;
    capacity_ = capacity;
}

Channel& Channel::operator=(const Channel& other) {
    if (this == &other) return *this;
    // Assignment changes the content, not the lists the record belongs to; they follow its keys.
    std::string old_name(Get("Channel"));
    std::string old_uid(Get("Uniqueid"));
    CopyValues(other);
    if (old_name != Get("Channel")) IndexedTextChanged("Channel", true, old_name);
    if (old_uid != Get("Uniqueid")) IndexedTextChanged("Uniqueid", false, old_uid);
    return *this;
}

bool operator==(const Channel& a, const Channel& b) {
    if (a.size_ != b.size_) return false;
    for (std::uint32_t i = 0; i < a.size_; ++i) {
        if (a.values_[i].extra != b.values_[i].extra || !SameValue(a.values_[i], b.values_[i])) return false;
    }
    return true;
}

Channel::Values Channel::values() const {
    Values out;
    out.reserve(size_);
    for (std::uint32_t i = 0; i < size_; ++i) out.emplace_back(Keys().Text(values_[i].extra).text, Unpack(values_[i]));
    return out;
}

int Channel::Position(KeyNumber key) const {
    for (std::uint32_t i = 0; i < size_; ++i) {
        if (values_[i].extra == key) return static_cast<int>(i);
    }
    return -1;
}

int Channel::Position(std::string_view key) const {
    if (size_ == 0) return -1;
    const KeyNumber number = Keys().Find(key);
    return number == KeyRegistry::kNone ? -1 : Position(number);
}

const PackedValue* Channel::ValueOf(KeyNumber key) const {
    const int at = Position(key);
    return at < 0 ? nullptr : &values_[at];
}

const PackedValue* Channel::ValueOf(std::string_view key) const {
    const int at = Position(key);
    return at < 0 ? nullptr : &values_[at];
}

std::string_view Channel::Name() const {
    const PackedValue* v = ValueOf(NameKey());
    return v ? v->text() : std::string_view();
}

std::string_view Channel::Get(std::string_view key) const {
    const PackedValue* v = ValueOf(key);
    return v ? v->text() : std::string_view();
}

std::optional<std::string_view> Channel::Text(std::string_view key) const {
    return TextOf(ValueOf(key));
}

std::optional<long long> Channel::GetInt(std::string_view key) const {
    const PackedValue* v = ValueOf(key);
    if (v == nullptr || v->kind() != PackedValue::Kind::kInt) return std::nullopt;
    return v->integer();
}

std::optional<ChannelValue> Channel::Value(std::string_view key) const {
    const PackedValue* v = ValueOf(key);
    if (v == nullptr) return std::nullopt;
    return Unpack(*v);
}

bool Channel::IsDefined(std::string_view key) const {
    return Position(key) >= 0;
}

void Channel::Insert(std::uint32_t at, PackedValue value) {
    if (size_ == capacity_) Reallocate(capacity_ == 0 ? kFirstCapacity : capacity_ + kGrowth);
    // The values move as bytes (see PackedValue).
    std::memmove(static_cast<void*>(values_ + at + 1), values_ + at, (size_ - at) * sizeof(PackedValue));
    values_[at] = value;
    ++size_;
}

void Channel::Set(std::string_view key, ChannelValue value) {
    Put(key, Pack(value));
}

void Channel::SetText(std::string_view key, std::string_view text) {
    Put(key, PackedValue::Text(text));
}

void Channel::Put(std::string_view key, PackedValue value) {
    const KeyNumber number = Keys().Intern(key);
    value.extra = number;
    const bool is_name = number == NameKey();
    const bool indexed = is_name || (number == UidKey() && owner_.list != nullptr);
    const int at = Position(number);
    if (at < 0) {
        // A new key: its place in byte order is looked for by text, which happens once per key
        // and record. A new record gets its keys in that order (see the Newchannel handling), so
        // the end is tried first.
        const KeyRegistry& keys = Keys();
        std::uint32_t lo = 0, hi = size_;
        if (size_ > 0 && std::string_view(keys.Text(values_[size_ - 1].extra).text) < key) lo = size_;
        while (lo < hi) {
            const std::uint32_t mid = (lo + hi) / 2;
            if (std::string_view(keys.Text(values_[mid].extra).text) < key) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        Insert(lo, value);
        if (!indexed) return;
        // The key was absent, which reads as the empty text.
        if (!Get(key).empty()) IndexedTextChanged(key, is_name, {});
        return;
    }
    if (!indexed) {
        values_[at].TakeValue(value);
        return;
    }
    // The old value stays alive until the lists were told of it.
    PackedValue old = values_[at];
    values_[at] = value;
    const std::string_view was = old.text();
    // Lists find records by the text alone: the same text changes nothing for them.
    if (Get(key) != was) IndexedTextChanged(key, is_name, was);
    old.Free();
}

void Channel::IndexedTextChanged(std::string_view key, bool is_name, std::string_view old_text) {
    if (is_name) {
        ++name_version_;
        if (name_watched_) name_epoch.fetch_add(1, std::memory_order_relaxed);
    }
    Notify(key, old_text);
}

void Channel::Notify(std::string_view key, std::string_view old_text) {
    // An indexer may attach or detach records while told; work on a copy of the list.
    const Owner first = owner_;
    if (!more_owners_) {
        if (first.list) first.list->KeyChanged(*this, first.slot, key, old_text);
        return;
    }
    const std::vector<Owner> rest = *more_owners_;
    if (first.list) first.list->KeyChanged(*this, first.slot, key, old_text);
    for (const Owner& o : rest) o.list->KeyChanged(*this, o.slot, key, old_text);
}

void Channel::Attach(ChannelIndexer* list, std::uint32_t slot) {
    if (!owner_.list) {
        owner_ = {list, slot};
        return;
    }
    if (!more_owners_) more_owners_ = std::make_unique<std::vector<Owner>>();
    more_owners_->push_back({list, slot});
}

void Channel::Detach(const ChannelIndexer* list, std::uint32_t slot) {
    if (owner_.list == list && owner_.slot == slot) {
        // The next in attachment order moves up.
        if (more_owners_ && !more_owners_->empty()) {
            owner_ = more_owners_->front();
            more_owners_->erase(more_owners_->begin());
        } else {
            owner_ = {nullptr, 0};
        }
        return;
    }
    if (!more_owners_) return;
    for (auto it = more_owners_->begin(); it != more_owners_->end(); ++it) {
        if (it->list == list && it->slot == slot) {
            more_owners_->erase(it);
            return;
        }
    }
}

void Channel::MoveSlot(const ChannelIndexer* list, std::uint32_t from, std::uint32_t to) {
    if (owner_.list == list && owner_.slot == from) {
        owner_.slot = to;
        return;
    }
    if (!more_owners_) return;
    for (Owner& o : *more_owners_) {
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
    auto name = TextOf(ValueOf(NameKey()));
    return name && !name->starts_with(kLocalPrefix);
}

bool Channel::IsLocal1() const {
    return IsLocalHalf(ValueOf(NameKey()), ";1");
}

bool Channel::IsLocal2() const {
    return IsLocalHalf(ValueOf(NameKey()), ";2");
}

void Channel::Inc() {
    // Most events raise an existing counter: that is one lookup, in place.
    static const KeyNumber update = Keys().Intern("update");
    if (const int at = Position(update); at >= 0 && values_[at].kind() == PackedValue::Kind::kInt) {
        values_[at].Increment();
        return;
    }
    Set("update", GetInt("update").value_or(0) + 1);
}

std::string Channel::String() const {
    std::string out;
    AppendJSON(out);
    return out;
}

void Channel::AppendJSON(std::string& out) const {
    json::ObjectWriter w(out);
    for (std::uint32_t i = 0; i < size_; ++i) {
        const std::string& key = Keys().Text(values_[i].extra).text;
        const PackedValue& value = values_[i];
        switch (value.kind()) {
            case PackedValue::Kind::kText:
                w.String(key, value.text());
                break;
            case PackedValue::Kind::kInt:
                w.Raw(key, std::to_string(value.integer()));
                break;
            case PackedValue::Kind::kTime:
                w.String(key, FormatRFC3339Nano(value.time()));
                break;
        }
    }
    w.Close();
}

bool DeepEqual(const ChannelPtr& a, const ChannelPtr& b) {
    if (a == b) return true;
    return a && b && *a == *b;
}

std::string_view ChannelName(const ChannelPtr& ch) {
    return ch ? ch->Name() : std::string_view();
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
