#include "activecalls/model/calls.hpp"

#include <chrono>
#include <random>

namespace quodex::model {

Found<KivoCall> KivoCalls::Find(const SegmentPtr& seg) const {
    if (!seg) return {{}, -1, Error::New("(Find) can't find call with Seg = nil")};
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        if (calls_[i].CallingParty == seg || calls_[i].CalledParty == seg)
            return {calls_[i], static_cast<int>(i), {}};
    }
    return {{}, -1, Error::New("(Find) no calls were found")};
}

Found<KivoCall> KivoCalls::FindID(std::string_view id) const {
    if (id.empty()) return {{}, -1, Error::New("(FindID) empty id")};
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        if (calls_[i].ID == id) return {calls_[i], static_cast<int>(i), {}};
    }
    return {{}, -1, Error::New("(FindID) no calls were found")};
}

Error KivoCalls::CreateNewCall(const SegmentPtr& calling, const SegmentPtr& called) {
    for (const KivoCall& c : calls_) {
        if (c.IsOld(calling) || c.IsOld(called)) return Error::New("(CreateNewCall) not a new call");
    }
    KivoCall call;
    call.CallingParty = calling;
    call.CalledParty = called;
    if (calling && calling->Channel) {
        call.CDRcallid = calling->Channel->Get("callid");
        call.CDRchannelname = calling->Channel->Get("Channel");
    }
    call.startTime = std::chrono::system_clock::now();
    call.ID = (calling && !calling->ReqID.empty()) ? calling->ReqID : NewRandomString();
    calls_.push_back(std::move(call));
    allocated_ = true;
    return {};
}

Error KivoCalls::Delete(int position) {
    if (Error err = CheckDeleteIndex(position, calls_.size(), "Calls")) return err;
    calls_.erase(calls_.begin() + position);
    return {};
}

int KivoCalls::ConferenceCount(std::string_view room) const {
    int count = 0;
    for (const KivoCall& c : calls_) {
        if (!c.CallingParty || !c.CalledParty) continue;
        bool calling_hosts = c.CallingParty->Extension == room && c.CalledParty->MeetmeRoom == room;
        bool called_hosts = c.CalledParty->Extension == room && c.CallingParty->MeetmeRoom == room;
        if (calling_hosts || called_hosts) ++count;
    }
    return count;
}

SegmentPtr KivoCalls::ConferenceAdmin(std::string_view room) const {
    for (const KivoCall& c : calls_) {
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
    std::size_t size = 2;
    for (const KivoCall& c : calls_) size += c.Piece()->json.size() + 24;
    out.reserve(out.size() + size);
    out.push_back('[');
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append(calls_[i].piece_->json);
        calls_[i].AppendAnswer(out, now);
    }
    out.push_back(']');
}

bool IsCallingParty(const SegmentPtr& seg, const KivoCalls& calls) {
    auto found = calls.Find(seg);
    return found.ok() && found.value.CallingParty == seg;
}

bool IsCalledParty(const SegmentPtr& seg, const KivoCalls& calls) {
    auto found = calls.Find(seg);
    return found.ok() && found.value.CalledParty == seg;
}

bool IsDialing(const SegmentPtr& seg, const KivoCalls& calls) {
    auto found = calls.Find(seg);
    return found.ok() && found.value.CallingParty == seg && found.value.CalledParty &&
           found.value.CalledParty->Type == "QuickDial";
}

}  // namespace quodex::model
