/*
 * Keeps the calls in slots, in creation order, and finds them by party or ID through two hash
 * indexes that only propose candidates. Callers speak of positions, which count live calls, while
 * the indexes and storage use slots; the rank index translates between the two. A deletion empties
 * its slot and leaves the others in place until a compaction closes the gaps and rebuilds both
 * indexes. Because stale index entries are tolerated, each lookup checks the call itself and takes
 * the lowest matching slot, which is the oldest call.
 */
#include "activecalls/model/calls.hpp"

#include <charconv>
#include <chrono>
#include <random>

namespace quodex::model {

namespace {

// 32 bits: every candidate is confirmed on the call anyway.
std::uint32_t Fold(std::uint64_t h) {
    // The upper half is mixed into the lower, so bits that differ only up there still count:
    // 0x0000000100000002 gives 1 ^ 2 = 3.
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::uint32_t IdHash(std::string_view id) {
    return Fold(std::hash<std::string_view>{}(id));
}

// Hashes the address, not the content, so a segment whose fields change stays findable without a
// Reindex.
std::uint32_t PartyHash(const KivoSegment* seg) {
    return Fold(reinterpret_cast<std::uintptr_t>(seg));
}

}  // namespace

KivoCalls::KivoCalls() = default;
KivoCalls::~KivoCalls() = default;

// The slot must already hold its call. AddOnce keeps a single entry when both parties are the same
// segment or when a Reindex left a key unchanged.
void KivoCalls::Index(std::uint32_t slot) {
    const KivoCall& c = *slots_[slot];
    if (c.CallingParty) by_party_.AddOnce(PartyHash(c.CallingParty.get()), slot);
    if (c.CalledParty) by_party_.AddOnce(PartyHash(c.CalledParty.get()), slot);
    by_id_.AddOnce(IdHash(c.ID), slot);
}

void KivoCalls::Unindex(std::uint32_t slot) {
    const KivoCall& c = *slots_[slot];
    if (c.CallingParty) by_party_.Erase(PartyHash(c.CallingParty.get()), slot);
    // A segment on both sides was listed once, so it is erased once.
    if (c.CalledParty && c.CalledParty != c.CallingParty) by_party_.Erase(PartyHash(c.CalledParty.get()), slot);
    by_id_.Erase(IdHash(c.ID), slot);
}

void KivoCalls::Rebuild() {
    by_party_.clear();
    by_id_.clear();
    for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
        if (slots_[slot]) Index(slot);
    }
}

// Runs after the entry was changed, since it lists the call under what it holds now. A position
// past the end is ignored.
void KivoCalls::Reindex(std::size_t position) {
    if (position >= size()) return;
    // The entries under the replaced parties and ID stay behind, stale.
    Index(rank_.Select(position));
    // With 10 live calls the 43rd Reindex triggers the rebuild; the 32 keeps a short list from
    // rebuilding on nearly every change.
    if (++reindexed_ > rank_.live() + 32) {
        reindexed_ = 0;
        Rebuild();
    }
}

// The position is not checked: i must be below size(). Positions after a deleted call shift down
// by one, slots do not.
KivoCall& KivoCalls::operator[](std::size_t i) {
    return *slots_[rank_.Select(i)];
}

const KivoCall& KivoCalls::operator[](std::size_t i) const {
    return *slots_[rank_.Select(i)];
}

Found<KivoCall> KivoCalls::At(std::uint32_t slot) const {
    // With slot 1 emptied and slots 0 and 2 live, slot 2 is reported as position 1.
    return {*slots_[slot], static_cast<int>(rank_.Rank(slot)), {}};
}

std::uint32_t KivoCalls::FirstSlot(const SegmentPtr& seg) const {
    if (!seg) return kNone;
    std::uint32_t first = kNone;
    by_party_.ForEach(PartyHash(seg.get()), [&](std::uint32_t slot) {
        // Candidates need not come in slot order, so the smallest is kept. The empty-slot test
        // must precede the dereference, because stale entries can point at removed calls.
        if (slot >= first || !slots_[slot]) return;
        const KivoCall& c = *slots_[slot];
        if (c.CallingParty == seg || c.CalledParty == seg) first = slot;
    });
    return first;
}

Found<KivoCall> KivoCalls::Find(const SegmentPtr& seg) const {
    if (!seg) return {{}, -1, Error::New("(Find) can't find call with Seg = nil")};
    if (const std::uint32_t first = FirstSlot(seg); first != kNone) return At(first);
    return {{}, -1, Error::New("(Find) no calls were found")};
}

KivoCall* KivoCalls::FindEntry(const SegmentPtr& seg) {
    const std::uint32_t slot = FirstSlot(seg);
    return slot == kNone ? nullptr : slots_[slot].get();
}

const KivoCall* KivoCalls::FindEntry(const SegmentPtr& seg) const {
    const std::uint32_t slot = FirstSlot(seg);
    return slot == kNone ? nullptr : slots_[slot].get();
}

int KivoCalls::FindIndex(const SegmentPtr& seg) const {
    const std::uint32_t slot = FirstSlot(seg);
    return slot == kNone ? -1 : static_cast<int>(rank_.Rank(slot));
}

Found<KivoCall> KivoCalls::FindID(std::string_view id) const {
    if (id.empty()) return {{}, -1, Error::New("(FindID) empty id")};
    std::uint32_t first = kNone;
    by_id_.ForEach(IdHash(id), [&](std::uint32_t slot) {
        // The full ID comparison weeds out hash collisions and stale entries; if calls share an
        // ID, the oldest wins.
        if (slot < first && slots_[slot] && slots_[slot]->ID == id) first = slot;
    });
    if (first != kNone) return At(first);
    return {{}, -1, Error::New("(FindID) no calls were found")};
}

Error KivoCalls::CreateNewCall(const SegmentPtr& calling, const SegmentPtr& called) {
    // Find covers exactly the parties IsOld looks at.
    if (FirstSlot(calling) != kNone || FirstSlot(called) != kNone)
        return Error::New("(CreateNewCall) not a new call");
    // A null party never counts as taken, so a call may be created with one side missing.
    auto entry = std::make_unique<KivoCall>();
    KivoCall& call = *entry;
    call.CallingParty = calling;
    call.CalledParty = called;
    if (calling && calling->Channel) {
        call.CDRcallid = calling->Channel->Get(Key::callid);
        call.CDRchannelname = calling->Channel->Name();
    }
    call.startTime = std::chrono::system_clock::now();
    call.ID = (calling && !calling->ReqID.empty()) ? calling->ReqID.str() : NewRandomString();
    // The rank index and slots_ must grow together, as the number from Add is used as the place in
    // slots_. Index reads the stored call and therefore comes last.
    const std::uint32_t slot = rank_.Add();
    slots_.push_back(std::move(entry));
    Index(slot);
    allocated_ = true;
    return {};
}

Error KivoCalls::Delete(int position) {
    if (Error err = CheckDeleteIndex(position, size(), "Calls")) return err;
    const std::uint32_t slot = rank_.Select(static_cast<std::size_t>(position));
    // Entries under parties or an ID changed without a Reindex stay behind: they lead to an
    // empty slot, which no lookup takes.
    Unindex(slot);
    // Only after Unindex, which still reads the call's parties and ID. Compaction comes last
    // because it renumbers the slots, making the local slot number useless.
    slots_[slot].reset();
    rank_.Remove(slot);
    if (rank_.WantsCompaction()) Compact();
    return {};
}

// Moves the pointers, not the calls, so order and references to entries survive. Slot numbers
// change, which makes every index entry wrong until Rebuild.
void KivoCalls::Compact() {
    std::vector<std::unique_ptr<KivoCall>> live;
    live.reserve(rank_.live());
    for (auto& c : slots_) {
        if (c) live.push_back(std::move(c));
    }
    slots_ = std::move(live);
    rank_.Reset(slots_.size());
    reindexed_ = 0;
    Rebuild();
}

int KivoCalls::ConferenceCount(std::string_view room) const {
    int count = 0;
    for (const KivoCall& c : *this) {
        if (!c.CallingParty || !c.CalledParty) continue;
        bool calling_hosts = c.CallingParty->Extension == room && c.CalledParty->MeetmeRoom == room;
        bool called_hosts = c.CalledParty->Extension == room && c.CallingParty->MeetmeRoom == room;
        // A call counts once even if both sides match.
        if (calling_hosts || called_hosts) ++count;
    }
    return count;
}

SegmentPtr KivoCalls::ConferenceAdmin(std::string_view room) const {
    for (const KivoCall& c : *this) {
        for (const SegmentPtr& party : {c.CallingParty, c.CalledParty}) {
            if (party && party->Extension == room && party->MeetmeRoom == room) return party;
        }
    }
    return nullptr;
}

std::string KivoCalls::NewRandomString() {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    // Call ids only need to be unlikely to collide within one process; they are no secret.
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> letter(0, 25);
    // Written in place: appending the letters to the number's string would double its heap block,
    // which every call keeps.
    char text[24];
    // A 64-bit count takes at most 20 characters with its sign, so it fits in the 22 offered and
    // leaves two for the letters.
    char* end = std::to_chars(text, text + sizeof text - 2, nanos).ptr;
    *end++ = static_cast<char>('A' + letter(rng));
    *end++ = static_cast<char>('A' + letter(rng));
    return std::string(text, end);
}

std::string KivoCalls::String() const {
    std::string out;
    AppendJSON(out, std::chrono::system_clock::now());
    return out;
}

void KivoCalls::AppendJSON(std::string& out, TimePoint now) const {
    if (!allocated_) {
        out.append("null");
        return;
    }
    // Each call brings its cached piece; room for all of them and their answer seconds is made
    // at once, so the list is copied once.
    thread_local std::vector<const KivoCall*> listed;
    // The vector keeps its capacity between calls on a thread; its old pointers may dangle and are
    // dropped here before use.
    listed.clear();
    std::size_t size = 2;
    for (const KivoCall& c : *this) {
        // Piece() is called on each call before the second loop reads piece_ directly. Two pieces
        // of 100 and 200 bytes reserve 2 + 124 + 224 = 350.
        size += c.Piece()->json.size() + 24;
        listed.push_back(&c);
    }
    out.reserve(out.size() + size);
    out.push_back('[');
    bool first = true;
    for (const KivoCall* call : listed) {
        if (!first) out.push_back(',');
        first = false;
        out.append(call->piece_->json);
        call->AppendAnswer(out, now);
    }
    out.push_back(']');
}

bool IsCallingParty(const SegmentPtr& seg, const KivoCalls& calls) {
    // Only the first call containing seg is judged, here and in the two functions below; a null or
    // unlisted seg gives false.
    const KivoCall* call = calls.FindEntry(seg);
    return call && call->CallingParty == seg;
}

bool IsCalledParty(const SegmentPtr& seg, const KivoCalls& calls) {
    const KivoCall* call = calls.FindEntry(seg);
    return call && call->CalledParty == seg;
}

bool IsDialing(const SegmentPtr& seg, const KivoCalls& calls) {
    const KivoCall* call = calls.FindEntry(seg);
    // The called side can be null, so it is tested before its Type is read.
    return call && call->CallingParty == seg && call->CalledParty && call->CalledParty->Type == "QuickDial";
}

}  // namespace quodex::model
