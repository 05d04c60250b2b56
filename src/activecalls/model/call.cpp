#include "activecalls/model/call.hpp"

#include <chrono>

#include "activecalls/model/calls.hpp"
#include "util/json_writer.hpp"

namespace quodex::model {
namespace {

std::string PartyJSON(const SegmentPtr& seg) {
    return seg ? seg->MarshalJSON() : std::string("null");
}

long long AnswerSeconds(const std::optional<TimePoint>& answer, TimePoint now) {
    if (!answer) return 0;
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(now - *answer).count();
    if (secs < 0 || secs >= kMaxAnswerSeconds) return 0;
    return secs;
}

}  // namespace

std::string KivoCall::MarshalJSON() const {
    std::string out;
    AppendJSON(out, std::chrono::system_clock::now());
    return out;
}

void KivoCall::AppendJSON(std::string& out, TimePoint now) const {
    json::ObjectWriter w(out);
    w.String("ID", ID)
        .Raw("CallingParty", PartyJSON(CallingParty))
        .Raw("CalledParty", PartyJSON(CalledParty))
        .Raw("AnswerTime", std::to_string(AnswerSeconds(answerTime, now)));
    w.Close();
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
