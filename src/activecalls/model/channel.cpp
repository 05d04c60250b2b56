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

bool IsLocalHalf(std::optional<std::string_view> name, std::string_view suffix) {
    return name && name->starts_with(kLocalPrefix) && name->ends_with(suffix);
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

    KeyRegistry() {
        tables_.push_back(NewTable(64));
        table_.store(tables_.back().get());
        // The keys of Key get its numbers (see there). A lookup walks a record's values in the
        // order of their keys' numbers (see Channel): those keys are the ones the event handling
        // reads most, in about the order of how often, and an absent key's walk ends at the first
        // greater number.
        for (std::string_view key : kKeyTexts) Intern(key);
    }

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
constexpr std::uint32_t kNameKey = static_cast<std::uint32_t>(Key::Channel);
constexpr std::uint32_t kUidKey = static_cast<std::uint32_t>(Key::Uniqueid);
static_assert(kNameKey == 0, "the name is read in place as the first value");

std::atomic<std::uint64_t> name_epoch{0};

// A record's block holds its values one after the other, in ascending order of their keys' numbers:
//   2 bytes  the key's number; kWideKey: the number follows in 4 bytes
//   1 byte   the value's tag: up to kMaxShortText, a text of that many bytes; kLongText, a text
//            whose length follows in 4 bytes; kIntTag or kTimeTag, 8 bytes of integer or ticks
//   then the text's bytes or the 8 bytes.
// Every value has exactly one form and place, so two records hold the same values exactly when
// their blocks are equal. Nothing is aligned: fields are read and written with memcpy. Whoever
// shows the values (values(), the JSON form) puts them in ascending byte order of the keys.
constexpr std::uint16_t kWideKey = 0xFFFF;
constexpr std::uint8_t kMaxShortText = 0xF7;
constexpr std::uint8_t kLongText = 0xF8;
constexpr std::uint8_t kIntTag = 0xF9;
constexpr std::uint8_t kTimeTag = 0xFA;

// Records are created by the Newchannel handling with ten keys at once, which take a little over
// a hundred bytes; later keys (a dial mark, recording variables) come one or two at a time.
constexpr std::uint32_t kFirstCapacity = 120;

// The smallest size of at least `n` bytes that fills a block of the allocator (glibc gives
// blocks of 16k + 8 usable bytes, 24 at least), so that no byte the record pays for is idle.
std::uint32_t FitCapacity(std::uint32_t n) {
    return std::max<std::uint32_t>(24, ((n + 7) & ~15u) + 8);
}

std::uint32_t Load32(const char* p) {
    std::uint32_t n;
    std::memcpy(&n, p, 4);
    return n;
}

long long Load64(const char* p) {
    long long n;
    std::memcpy(&n, p, 8);
    return n;
}

}  // namespace

struct Channel::Raw {
    std::uint8_t tag;  // kIntTag, kTimeTag, or any text tag (the exact one is worked out on writing)
    std::string_view text;
    long long word = 0;

    static Raw Text(std::string_view t) { return {0, t, 0}; }
    static Raw Of(const ChannelValue& v) {
        if (const auto* s = std::get_if<std::string>(&v)) return Text(*s);
        if (const auto* n = std::get_if<long long>(&v)) return {kIntTag, {}, *n};
        return {kTimeTag, {}, std::get<TimePoint>(v).time_since_epoch().count()};
    }
    bool is_text() const { return tag != kIntTag && tag != kTimeTag; }
    // The bytes the value takes under key number `key`, header included.
    std::uint32_t Size(KeyNumber key) const {
        const auto n = static_cast<std::uint32_t>(is_text() ? text.size() : 8);
        return 3 + (key >= kWideKey ? 4 : 0) + (is_text() && n > kMaxShortText ? 4 : 0) + n;
    }
    // Writes the value's form (Size(key) bytes) at p.
    void Write(char* p, KeyNumber key) const {
        const std::uint16_t key16 = key >= kWideKey ? kWideKey : static_cast<std::uint16_t>(key);
        std::memcpy(p, &key16, 2);
        p += 2;
        if (key >= kWideKey) {
            std::memcpy(p, &key, 4);
            p += 4;
        }
        if (!is_text()) {
            *p = static_cast<char>(tag);
            std::memcpy(p + 1, &word, 8);
            return;
        }
        const auto n = static_cast<std::uint32_t>(text.size());
        if (n <= kMaxShortText) {
            *p++ = static_cast<char>(n);
        } else {
            *p++ = static_cast<char>(kLongText);
            std::memcpy(p, &n, 4);
            p += 4;
        }
        if (n > 0) std::memcpy(p, text.data(), n);
    }
};

struct Channel::Slot {
    KeyNumber key = 0;
    std::uint8_t tag = 0;
    std::uint32_t at = 0;    // where the value's form starts
    std::uint32_t data = 0;  // where its text or 8 bytes start
    std::uint32_t size = 0;  // of the text or 8

    bool is_text() const { return tag <= kLongText; }
    std::uint32_t end() const { return data + size; }

    static Slot Read(const char* block, std::uint32_t at) {
        Slot s;
        s.at = at;
        std::uint16_t key16;
        std::memcpy(&key16, block + at, 2);
        at += 2;
        if (key16 == kWideKey) {
            s.key = Load32(block + at);
            at += 4;
        } else {
            s.key = key16;
        }
        s.tag = static_cast<std::uint8_t>(block[at++]);
        if (s.tag <= kMaxShortText) {
            s.size = s.tag;
        } else if (s.tag == kLongText) {
            s.size = Load32(block + at);
            at += 4;
        } else {
            s.size = 8;
        }
        s.data = at;
        return s;
    }
    std::string_view Text(const char* block) const { return {block + data, size}; }
    ChannelValue Value(const char* block) const {
        if (is_text()) return std::string(Text(block));
        const long long n = Load64(block + data);
        if (tag == kIntTag) return n;
        return TimePoint(TimePoint::duration(n));
    }
    // Whether the slot holds exactly `v`.
    bool Holds(const char* block, const Raw& v) const {
        if (is_text() != v.is_text()) return false;
        if (is_text()) return Text(block) == v.text;
        return tag == v.tag && Load64(block + data) == v.word;
    }
};

Channel::Entry::Entry(std::string_view k, ChannelValue v)
    : key(&Keys().Text(Keys().Intern(k)).text), value(std::move(v)) {}

Channel::Channel(std::initializer_list<Entry> values) {
    for (const Entry& e : values) Set(*e.key, e.value);
}

Channel::Channel(const Channel& other) {
    CopyValues(other);
}

Channel::~Channel() {
    ::operator delete(data_);
}

// Replaces the values with copies of other's; the lists the record belongs to stay as they are.
void Channel::CopyValues(const Channel& other) {
    if (capacity_ < other.used_) {
        const std::uint32_t capacity = FitCapacity(other.used_);
        char* block = static_cast<char*>(::operator new(capacity));
        ::operator delete(data_);
        data_ = block;
        capacity_ = capacity;
    }
    if (other.used_ > 0) std::memcpy(data_, other.data_, other.used_);
    used_ = other.used_;
    small_keys_ = other.small_keys_;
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
    // Each value has one form (see the layout above).
    return a.used_ == b.used_ && (a.used_ == 0 || std::memcmp(a.data_, b.data_, a.used_) == 0);
}

std::vector<Channel::Slot> Channel::SlotsByKeyText() const {
    std::vector<Slot> slots;
    for (std::uint32_t at = 0; at < used_;) {
        slots.push_back(Slot::Read(data_, at));
        at = slots.back().end();
    }
    const KeyRegistry& keys = Keys();
    std::sort(slots.begin(), slots.end(), [&](const Slot& a, const Slot& b) {
        return std::string_view(keys.Text(a.key).text) < std::string_view(keys.Text(b.key).text);
    });
    return slots;
}

Channel::Values Channel::values() const {
    Values out;
    for (const Slot& s : SlotsByKeyText()) out.emplace_back(Keys().Text(s.key).text, s.Value(data_));
    return out;
}

std::uint32_t Channel::Next(std::uint32_t at) const {
    const auto tag = static_cast<std::uint8_t>(data_[at + 2]);
    return at + 3 + (tag <= kMaxShortText ? tag : tag == kLongText ? 4 + Load32(data_ + at + 3) : 8u);
}

bool Channel::Find(KeyNumber key, Slot& out, std::uint32_t* insert_at) const {
    // The mask answers "absent" for the first keys of all (those the event handling reads most)
    // without a walk.
    if (key < kMaskedKeys && (small_keys_ >> key & 1) == 0 && insert_at == nullptr) return false;
    // The values are in ascending order of their keys' numbers, so the walk ends at the first
    // greater number. It reads no more of a header than it must. Wide keys, whose two bytes all
    // read kWideKey, come last and compare whole.
    const std::uint16_t key16 = key >= kWideKey ? kWideKey : static_cast<std::uint16_t>(key);
    std::uint32_t at = 0;
    while (at < used_) {
        std::uint16_t here;
        std::memcpy(&here, data_ + at, 2);
        if (here >= key16) {
            if (here > key16) break;
            const Slot s = Slot::Read(data_, at);
            if (s.key == key) {
                out = s;
                return true;
            }
            if (s.key > key) break;
            at = s.end();
            continue;
        }
        at = Next(at);
    }
    if (insert_at) *insert_at = at;
    return false;
}

bool Channel::Find(std::string_view key, Slot& out) const {
    if (used_ == 0) return false;
    const KeyNumber number = Keys().Find(key);
    return number != KeyRegistry::kNone && Find(number, out);
}

std::optional<std::string_view> Channel::TextAt(KeyNumber key) const {
    Slot s;
    if (!Find(key, s) || !s.is_text()) return std::nullopt;
    return s.Text(data_);
}

std::optional<std::string_view> Channel::NameText() const {
    // "Channel" has the first number of all (see Key), so it is the first value when present;
    // the walk is only for a long name.
    if ((small_keys_ & 1) == 0) return std::nullopt;
    if (const auto tag = static_cast<std::uint8_t>(data_[2]); tag <= kMaxShortText)
        return std::string_view(data_ + 3, tag);
    return TextAt(kNameKey);
}

std::string_view Channel::Name() const {
    return NameText().value_or(std::string_view());
}

std::string_view Channel::Get(std::string_view key) const {
    return Text(key).value_or(std::string_view());
}

std::optional<std::string_view> Channel::Text(std::string_view key) const {
    Slot s;
    if (!Find(key, s) || !s.is_text()) return std::nullopt;
    return s.Text(data_);
}

std::optional<long long> Channel::GetInt(std::string_view key) const {
    Slot s;
    if (!Find(key, s) || s.tag != kIntTag) return std::nullopt;
    return Load64(data_ + s.data);
}

std::string_view Channel::Get(Key key) const {
    return TextAt(static_cast<KeyNumber>(key)).value_or(std::string_view());
}

std::optional<std::string_view> Channel::Text(Key key) const {
    return TextAt(static_cast<KeyNumber>(key));
}

bool Channel::IsDefined(Key key) const {
    Slot s;
    return Find(static_cast<KeyNumber>(key), s);
}

std::optional<ChannelValue> Channel::Value(std::string_view key) const {
    Slot s;
    if (!Find(key, s)) return std::nullopt;
    return s.Value(data_);
}

bool Channel::IsDefined(std::string_view key) const {
    Slot s;
    return Find(key, s);
}

void Channel::Resize(std::uint32_t at, std::uint32_t old_len, std::uint32_t new_len) {
    const std::uint32_t tail = used_ - at - old_len;
    const std::uint32_t need = used_ - old_len + new_len;
    if (need > capacity_) {
        const std::uint32_t grown = capacity_ == 0 ? kFirstCapacity : capacity_ + capacity_ / 2;
        const std::uint32_t capacity = FitCapacity(std::max(need, grown));
        char* block = static_cast<char*>(::operator new(capacity));
        if (at > 0) std::memcpy(block, data_, at);
        if (tail > 0) std::memcpy(block + at + new_len, data_ + at + old_len, tail);
        ::operator delete(data_);
        data_ = block;
        capacity_ = capacity;
    } else if (tail > 0 && old_len != new_len) {
        std::memmove(data_ + at + new_len, data_ + at + old_len, tail);
    }
    used_ = need;
}

void Channel::Rewrite(const Slot& s, KeyNumber key, const Raw& value) {
    const std::uint32_t size = value.Size(key);
    const std::uint32_t old_size = s.end() - s.at;
    if (size != old_size) Resize(s.at, old_size, size);
    value.Write(data_ + s.at, key);
}

void Channel::Set(std::string_view key, ChannelValue value) {
    Put(Keys().Intern(key), key, Raw::Of(value));
}

void Channel::SetText(std::string_view key, std::string_view text) {
    Put(Keys().Intern(key), key, Raw::Text(text));
}

void Channel::Set(Key key, ChannelValue value) {
    Put(static_cast<KeyNumber>(key), KeyName(key), Raw::Of(value));
}

void Channel::SetText(Key key, std::string_view text) {
    Put(static_cast<KeyNumber>(key), KeyName(key), Raw::Text(text));
}

void Channel::Put(KeyNumber number, std::string_view key, const Raw& given) {
    // A text taken from this record would move under the write: it is copied first.
    Raw value = given;
    std::string own;
    if (value.is_text() && !value.text.empty() && data_ != nullptr &&
        !std::less<const char*>()(value.text.data(), data_) &&
        std::less<const char*>()(value.text.data(), data_ + capacity_)) {
        own.assign(value.text);
        value.text = own;
    }
    const bool is_name = number == kNameKey;
    const bool indexed = is_name || (number == kUidKey && owner_.list != nullptr);
    Slot s;
    std::uint32_t at = 0;
    if (!Find(number, s, &at)) {
        Resize(at, 0, value.Size(number));
        value.Write(data_ + at, number);
        if (number < kMaskedKeys) small_keys_ |= 1ull << number;
        // The key was absent, which reads as the empty text.
        if (indexed && value.is_text() && !value.text.empty()) IndexedTextChanged(key, is_name, {});
        return;
    }
    if (s.Holds(data_, value)) return;
    if (!indexed) {
        Rewrite(s, number, value);
        return;
    }
    // The lists are told the old text after the write.
    const std::string was(s.is_text() ? s.Text(data_) : std::string_view());
    Rewrite(s, number, value);
    // Lists find records by the text alone: the same text changes nothing for them.
    const std::string_view now = value.is_text() ? value.text : std::string_view();
    if (now != was) IndexedTextChanged(key, is_name, was);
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
    auto name = NameText();
    return name && !name->starts_with(kLocalPrefix);
}

bool Channel::IsLocal1() const {
    return IsLocalHalf(NameText(), ";1");
}

bool Channel::IsLocal2() const {
    return IsLocalHalf(NameText(), ";2");
}

void Channel::Inc() {
    // Most events raise an existing counter: that is one lookup, in place.
    if (Slot s; Find(static_cast<KeyNumber>(Key::update), s) && s.tag == kIntTag) {
        // Wraps around as the counter's unsigned form would.
        const long long n = static_cast<long long>(static_cast<unsigned long long>(Load64(data_ + s.data)) + 1);
        std::memcpy(data_ + s.data, &n, 8);
        return;
    }
    Set(Key::update, GetInt("update").value_or(0) + 1);
}

std::string Channel::String() const {
    std::string out;
    AppendJSON(out);
    return out;
}

void Channel::AppendJSON(std::string& out) const {
    json::ObjectWriter w(out);
    for (const Slot& s : SlotsByKeyText()) {
        const std::string& key = Keys().Text(s.key).text;
        if (s.is_text()) {
            w.String(key, s.Text(data_));
        } else if (s.tag == kIntTag) {
            w.Raw(key, std::to_string(Load64(data_ + s.data)));
        } else {
            w.String(key, FormatRFC3339Nano(TimePoint(TimePoint::duration(Load64(data_ + s.data)))));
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
