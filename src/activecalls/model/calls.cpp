#include "activecalls/model/calls.hpp"

#include <chrono>
#include <random>

namespace quodex::model {

struct KivoCalls::Node {
    KivoCall call;
    std::uint32_t slot = 0;
    // What the indexes list this entry under.
    const KivoSegment* seen_calling = nullptr;
    const KivoSegment* seen_called = nullptr;
    std::size_t seen_id = 0;
};

namespace {

std::size_t IdHash(std::string_view id) {
    return std::hash<std::string_view>{}(id);
}


}  // namespace

const KivoCall& KivoCalls::Project::operator()(const std::unique_ptr<Node>& n) const {
    return n->call;
}

KivoCalls::KivoCalls() = default;
KivoCalls::~KivoCalls() = default;

void KivoCalls::Index(Node& n) {
    n.seen_calling = n.call.CallingParty.get();
    n.seen_called = n.call.CalledParty.get();
    n.seen_id = IdHash(n.call.ID);
    if (n.seen_calling) by_party_.Add(n.seen_calling, &n);
    if (n.seen_called && n.seen_called != n.seen_calling) by_party_.Add(n.seen_called, &n);
    by_id_.Add(n.seen_id, &n);
}

void KivoCalls::Unindex(Node& n) {
    if (n.seen_calling) by_party_.Erase(n.seen_calling, &n);
    if (n.seen_called && n.seen_called != n.seen_calling) by_party_.Erase(n.seen_called, &n);
    by_id_.Erase(n.seen_id, &n);
}

void KivoCalls::Reindex(std::size_t position) {
    if (position >= size()) return;
    Node& n = *slots_[rank_.Select(position)];
    Unindex(n);
    Index(n);
}

KivoCall& KivoCalls::operator[](std::size_t i) {
    return slots_[rank_.Select(i)]->call;
}

const KivoCall& KivoCalls::operator[](std::size_t i) const {
    return slots_[rank_.Select(i)]->call;
}

Found<KivoCall> KivoCalls::At(const Node& n) const {
    return {n.call, static_cast<int>(rank_.Rank(n.slot)), {}};
}

const KivoCalls::Node* KivoCalls::FirstNode(const SegmentPtr& seg) const {
    if (!seg) return nullptr;
    const Node* first = nullptr;
    by_party_.ForEach(seg.get(), [&](const Node* n) {
        if (n->call.CallingParty != seg && n->call.CalledParty != seg) return;
        if (!first || n->slot < first->slot) first = n;
    });
    return first;
}

Found<KivoCall> KivoCalls::Find(const SegmentPtr& seg) const {
    if (!seg) return {{}, -1, Error::New("(Find) can't find call with Seg = nil")};
    if (const Node* first = FirstNode(seg)) return At(*first);
    return {{}, -1, Error::New("(Find) no calls were found")};
}

KivoCall* KivoCalls::FindEntry(const SegmentPtr& seg) {
    const Node* n = FirstNode(seg);
    return n ? &slots_[n->slot]->call : nullptr;
}

const KivoCall* KivoCalls::FindEntry(const SegmentPtr& seg) const {
    const Node* n = FirstNode(seg);
    return n ? &n->call : nullptr;
}

int KivoCalls::FindIndex(const SegmentPtr& seg) const {
    const Node* n = FirstNode(seg);
    return n ? static_cast<int>(rank_.Rank(n->slot)) : -1;
}

Found<KivoCall> KivoCalls::FindID(std::string_view id) const {
    if (id.empty()) return {{}, -1, Error::New("(FindID) empty id")};
    const Node* first = nullptr;
    by_id_.ForEach(IdHash(id), [&](const Node* n) {
        if (n->call.ID != id) return;
        if (!first || n->slot < first->slot) first = n;
    });
    if (first) return At(*first);
    return {{}, -1, Error::New("(FindID) no calls were found")};
}

Error KivoCalls::CreateNewCall(const SegmentPtr& calling, const SegmentPtr& called) {
    // Find covers exactly the parties IsOld looks at.
    if (FirstNode(calling) || FirstNode(called))
        return Error::New("(CreateNewCall) not a new call");
    auto node = std::make_unique<Node>();
    KivoCall& call = node->call;
    call.CallingParty = calling;
    call.CalledParty = called;
    if (calling && calling->Channel) {
        call.CDRcallid = calling->Channel->Get("callid");
        call.CDRchannelname = calling->Channel->Name();
    }
    call.startTime = std::chrono::system_clock::now();
    call.ID = (calling && !calling->ReqID.empty()) ? calling->ReqID.str() : NewRandomString();
    node->slot = rank_.Add();
    Index(*node);
    slots_.push_back(std::move(node));
    allocated_ = true;
    return {};
}

Error KivoCalls::Delete(int position) {
    if (Error err = CheckDeleteIndex(position, size(), "Calls")) return err;
    const std::uint32_t slot = rank_.Select(static_cast<std::size_t>(position));
    std::unique_ptr<Node> node = std::move(slots_[slot]);
    Unindex(*node);
    rank_.Remove(slot);
    if (rank_.WantsCompaction()) Compact();
    return {};
}

void KivoCalls::Compact() {
    std::vector<std::unique_ptr<Node>> live;
    live.reserve(rank_.live());
    for (auto& n : slots_) {
        if (!n) continue;
        n->slot = static_cast<std::uint32_t>(live.size());
        live.push_back(std::move(n));
    }
    slots_ = std::move(live);
    rank_.Reset(slots_.size());
}

int KivoCalls::ConferenceCount(std::string_view room) const {
    int count = 0;
    for (const KivoCall& c : *this) {
        if (!c.CallingParty || !c.CalledParty) continue;
        bool calling_hosts = c.CallingParty->Extension == room && c.CalledParty->MeetmeRoom == room;
        bool called_hosts = c.CalledParty->Extension == room && c.CallingParty->MeetmeRoom == room;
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
    std::string id = std::to_string(nanos);
    id.push_back(static_cast<char>('A' + letter(rng)));
    id.push_back(static_cast<char>('A' + letter(rng)));
    return id;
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
    listed.clear();
    std::size_t size = 2;
    for (const KivoCall& c : *this) {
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
    const KivoCall* call = calls.FindEntry(seg);
    return call && call->CallingParty == seg;
}

bool IsCalledParty(const SegmentPtr& seg, const KivoCalls& calls) {
    const KivoCall* call = calls.FindEntry(seg);
    return call && call->CalledParty == seg;
}

bool IsDialing(const SegmentPtr& seg, const KivoCalls& calls) {
    const KivoCall* call = calls.FindEntry(seg);
    return call && call->CallingParty == seg && call->CalledParty && call->CalledParty->Type == "QuickDial";
}

}  // namespace quodex::model
