#include "activecalls/model/call.hpp"

#include <charconv>
#include <chrono>
#include <variant>

#include "activecalls/model/calls.hpp"
#include "util/json_writer.hpp"

namespace quodex::model {
namespace {

long long AnswerSeconds(const std::optional<TimePoint>& answer, TimePoint now) {
    if (!answer) return 0;
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(now - *answer).count();
    if (secs < 0 || secs >= kMaxAnswerSeconds) return 0;
    return secs;
}

// The record's name as ChannelName gives it, without a copy: the check runs for every call of
// every list.
std::string_view NameOf(const ChannelPtr& ch) {
    if (!ch) return {};
    const ChannelValue* v = ch->Value("Channel");
    const std::string* name = v ? std::get_if<std::string>(v) : nullptr;
    return name ? std::string_view(*name) : std::string_view();
}

// Whether raw's JSON form is `escaped`. Only answers yes when nothing had to be escaped: then
// the two are equal byte for byte and no backslash shows; anything else counts as a change.
bool SameText(std::string_view raw, std::string_view escaped) {
    return raw == escaped && raw.find('\\') == std::string_view::npos;
}

bool SameOwner(const std::weak_ptr<const KivoSegment>& was, const SegmentPtr& now) {
    return !was.owner_before(now) && !now.owner_before(was);
}

void AppendParty(std::string& out, const SegmentPtr& seg, CallPiece::Party& mark) {
    if (!seg) {
        out.append("null");
        return;
    }
    std::size_t name_at = 0;
    seg->AppendJSON(out, &name_at);
    mark.seg = seg;
    mark.version = seg->TextVersion();
    mark.name_at = static_cast<std::uint32_t>(name_at);
    mark.name_len = static_cast<std::uint32_t>(out.size() - 2 - name_at);  // before the "}
}

bool PartyCurrent(const std::string& json, const CallPiece::Party& mark, const SegmentPtr& seg) {
    if (!SameOwner(mark.seg, seg)) return false;
    if (!seg) return true;
    return mark.version == seg->TextVersion() &&
           SameText(NameOf(seg->Channel), std::string_view(json).substr(mark.name_at, mark.name_len));
}

}  // namespace

std::shared_ptr<const CallPiece> CallPiece::Build(const KivoCall& call) {
    auto piece = std::make_shared<CallPiece>();
    // Built in a scratch buffer so that the piece, which lives as long as the call, takes no
    // more room than its text.
    thread_local std::string out;
    out.clear();
    out.append(R"({"ID":)");
    json::AppendString(out, call.ID);
    piece->id_len = static_cast<std::uint32_t>(out.size() - kIdAt - 1);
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
    return SameText(call.ID, std::string_view(json).substr(kIdAt, id_len)) &&
           PartyCurrent(json, calling, call.CallingParty) && PartyCurrent(json, called, call.CalledParty);
}

const std::shared_ptr<const CallPiece>& KivoCall::Piece() const {
    if (!piece_ || !piece_->Current(*this)) piece_ = CallPiece::Build(*this);
    return piece_;
}

void KivoCall::AppendAnswer(std::string& out, TimePoint now) const {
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
    calls[static_cast<std::size_t>(stored.index)].devices |= DeviceBit(seg);
}

bool KivoCall::IsOld(const SegmentPtr& seg) const {
    return seg && (seg == CallingParty || seg == CalledParty);
}

bool KivoCall::IsSwitch(const SegmentPtr& seg) const {
    return seg && (seg == switch1 || seg == switch2);
}

}  // namespace quodex::model
