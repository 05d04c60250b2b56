/*
 * Writes a call as JSON from a cached piece, which holds the ID and both parties, plus the answer
 * seconds, which are computed at each write. The piece is reused while the ID, the party objects
 * and their version counters match, and is built anew otherwise. The cache is filled from const
 * methods, so even a reader of the JSON changes the call and needs the model lock. The rest
 * derives device bits from segment types and answers questions about parties and recording.
 */
#include "activecalls/model/call.hpp"

#include <charconv>
#include <chrono>

#include "activecalls/model/calls.hpp"
#include "util/json_writer.hpp"

namespace quodex::model {
namespace {

long long AnswerSeconds(const OptionalTime& answer, TimePoint now) {
    if (!answer) return 0;
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(now - *answer).count();
    // 2,659,999 seconds are returned as they are; 2,660,000 already gives 0.
    if (secs < 0 || secs >= kMaxAnswerSeconds) return 0;
    return secs;
}

template <class T>
bool SameOwner(const std::weak_ptr<const T>& was, const std::shared_ptr<T>& now) {
    // Compares ownership, not addresses: a mark whose object is gone does not match a new object
    // at the same address. Two empty pointers count as the same owner.
    return !was.owner_before(now) && !now.owner_before(was);
}

void AppendParty(std::string& out, const SegmentPtr& seg, CallPiece::Party& mark) {
    // The mark stays empty for a missing party, which is what PartyCurrent matches against a party
    // that is still missing.
    if (!seg) {
        out.append("null");
        return;
    }
    seg->AppendJSON(out);
    mark.seg = seg;
    mark.version = seg->TextVersion();
    mark.channel = seg->Channel;
    mark.name_version = seg->Channel ? seg->Channel->NameVersion() : 0;
}

// Runs for every call of every list and every change check, so it reads counters, never texts.
bool PartyCurrent(const CallPiece::Party& mark, const SegmentPtr& seg) {
    if (!SameOwner(mark.seg, seg)) return false;
    if (!seg) return true;
    // A swapped channel record shows in its owner, a renamed one in NameVersion. Without a channel
    // then and now there is no name to compare.
    return mark.version == seg->TextVersion() && SameOwner(mark.channel, seg->Channel) &&
           (!seg->Channel || mark.name_version == seg->Channel->NameVersion());
}

}  // namespace

std::shared_ptr<const CallPiece> CallPiece::Build(const KivoCall& call) {
    auto piece = std::make_shared<CallPiece>();
    // Built in a scratch buffer so that the piece, which lives as long as the call, takes no
    // more room than its text.
    thread_local std::string out;
    // The buffer still holds this thread's previous build.
    out.clear();
    out.append(R"({"ID":)");
    json::AppendString(out, call.ID);
    // Takes off the 7 characters before the ID and its closing quote: for the ID ab the buffer
    // holds 10 characters, so the length is 10 - 7 - 1 = 2.
    piece->id_len = static_cast<std::uint32_t>(out.size() - kIdAt - 1);
    // An ID containing a quote, for example, is longer once escaped, so ID() could not return it
    // from the JSON text.
    if (std::string_view(out).substr(kIdAt, piece->id_len) != call.ID) piece->raw_id = call.ID;
    out.append(R"(,"CallingParty":)");
    AppendParty(out, call.CallingParty, piece->calling);
    out.append(R"(,"CalledParty":)");
    AppendParty(out, call.CalledParty, piece->called);
    out.append(R"(,"AnswerTime":)");
    piece->json.assign(out);
    return piece;
}

bool CallPiece::Current(const KivoCall& call) const {
    return call.ID == ID() && PartyCurrent(calling, call.CallingParty) && PartyCurrent(called, call.CalledParty);
}

const std::shared_ptr<const CallPiece>& KivoCall::Piece() const {
    // The returned reference is to the cache field itself, which a later call may point at another
    // piece; copy the pointer to keep this one.
    if (!piece_ || !piece_->Current(*this)) piece_ = CallPiece::Build(*this);
    return piece_;
}

void KivoCall::AppendAnswer(std::string& out, TimePoint now) const {
    // 24 characters hold any long long with its sign, so the conversion cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, AnswerSeconds(answerTime, now)).ptr;
    out.append(digits, end).push_back('}');
}

std::string KivoCall::MarshalJSON() const {
    std::string out;
    AppendJSON(out, std::chrono::system_clock::now());
    return out;
}

void KivoCall::AppendJSON(std::string& out, TimePoint now) const {
    out.append(Piece()->json);
    AppendAnswer(out, now);
}

std::string KivoCall::WhatDevices() const {
    static constexpr std::pair<unsigned, const char*> kNames[] = {
        {kDeviceMobile, "Mobile"},
        {kDeviceIPPhone, "IPPhone"},
        {kDeviceWebPhone, "WebPhone"},
        {kDeviceMobileIAX, "MobileIAX"},
    };
    std::string out;
    for (const auto& [bit, name] : kNames) {
        // The table's order decides the text, not the bit values: devices 9 (8 + 1) gives "Mobile
        // + IPPhone".
        if ((devices & bit) == 0) continue;
        if (!out.empty()) out.append(" + ");
        out.append(name);
    }
    return out;
}

unsigned DeviceBit(const KivoSegment& seg) {
    if (seg.Type == "Mobile")
        return ChannelName(seg.Channel).find(kMarkerMobilePhone) != std::string::npos ? kDeviceMobileIAX
                                                                                      : kDeviceMobile;
    if (seg.Type == "Phone") return kDeviceIPPhone;
    if (seg.Type == "WebPhone") return kDeviceWebPhone;
    return 0;
}

void KivoCall::SetDevice(const KivoSegment& seg, KivoCalls& calls) const {
    auto stored = calls.FindID(ID);
    if (!stored.ok()) return;
    // Adds to the bits already there, so a call gathers the devices of all legs reported to it.
    calls[static_cast<std::size_t>(stored.index)].devices |= DeviceBit(seg);
}

bool KivoCall::IsOld(const SegmentPtr& seg) const {
    // Without the first test an absent seg would equal an absent party, since both are null.
    return seg && (seg == CallingParty || seg == CalledParty);
}

bool KivoCall::IsSwitch(const SegmentPtr& seg) const {
    return seg && (seg == switch1 || seg == switch2);
}

namespace {

const CallRecording& NoRecording() {
    static const CallRecording none;
    return none;
}

}  // namespace

const std::string& KivoCall::callRecordingPolicy() const {
    // The text belongs to the shared recording: a reference to it must not be kept past a
    // SetRecording, which may free it.
    return (recording ? *recording : NoRecording()).callRecordingPolicy;
}

const std::string& KivoCall::callRecordingFilename() const {
    return (recording ? *recording : NoRecording()).callRecordingFilename;
}

const std::string& KivoCall::callRecordingCDRFilename() const {
    return (recording ? *recording : NoRecording()).callRecordingCDRFilename;
}

const std::string& KivoCall::mixmonitorFilename() const {
    return (recording ? *recording : NoRecording()).mixmonitorFilename;
}

}  // namespace quodex::model
