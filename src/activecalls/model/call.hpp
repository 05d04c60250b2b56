#pragma once
// One call: a calling and a called segment plus what is known about the call as a whole. The
// call list holds calls by value; the segments they refer to are shared with the segment list.
// A field of the call itself must be changed on the entry stored in the list (by position), a
// party's fields through any copy.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activecalls/model/segment.hpp"
#include "activecalls/model/sql_stmt.hpp"

namespace quodex::model {

class KivoCalls;

// Bits of KivoCall::devices: the user's devices that took part in the call.
enum DeviceBits : unsigned {
    kDeviceIPPhone = 1,    // desk phone (Type "Phone")
    kDeviceWebPhone = 2,   // browser phone (Type "WebPhone")
    kDeviceMobileIAX = 4,  // the mobile app over IAX (Type "Mobile", channel named "KivoMobilePhone...")
    kDeviceMobile = 8,     // the user's mobile number through a trunk (Type "Mobile", other channels)
};

// Answer times this far in the past (or any time in the future) are written as 0.
inline constexpr long long kMaxAnswerSeconds = 2'660'000;

struct KivoCall;

// A call's JSON form up to its answer seconds (`{"ID":…,"CallingParty":…,"CalledParty":…,
// "AnswerTime":`) and what it was built from. The answer seconds move with the clock and are
// written at each use. Never changed once built, so a copy of the call or a summary's change
// check may keep it after the call moved on.
struct CallPiece {
    struct Party {
        std::weak_ptr<const KivoSegment> seg;  // weak: an address alone could be reused
        std::weak_ptr<const Channel> channel;  // seg's channel record then
        std::uint32_t version = 0;             // seg's TextVersion
        std::uint32_t name_version = 0;        // the channel record's NameVersion
    };
    std::string json;
    std::string raw_id;  // the ID itself when its JSON form differs from it; else ""
    std::uint32_t id_len = 0;  // of the escaped ID, which starts at kIdAt
    Party calling, called;

    static constexpr std::size_t kIdAt = 7;  // after {"ID":"

    static std::shared_ptr<const CallPiece> Build(const KivoCall& call);
    // Whether json is still the call's JSON form.
    bool Current(const KivoCall& call) const;
    // The ID the piece was built from.
    std::string_view ID() const {
        return raw_id.empty() ? std::string_view(json).substr(kIdAt, id_len) : std::string_view(raw_id);
    }
};

// What the exchange told of a call's recording (from the variables of its first recorded channel).
// Most calls are never recorded, so a call holds these texts only once they were set.
struct CallRecording {
    std::string callRecordingPolicy{};       // REC_POLICY_MODE
    std::string callRecordingFilename{};     // CALLFILENAME
    std::string callRecordingCDRFilename{};  // CDR(recordingfile)
    std::string mixmonitorFilename{};        // MIXMONITOR_FILENAME
};

struct KivoCall {
    std::string ID;
    std::string CDRcallid;
    std::string CDRchannelname;
    SegmentPtr CallingParty;
    SegmentPtr switch1;  // a leg being prepared to replace the calling party
    SegmentPtr CalledParty;
    SegmentPtr switch2;  // a leg being prepared to replace the called party
    // Never changed once set (copies of the call share it): replaced whole by SetRecording.
    std::shared_ptr<const CallRecording> recording;
    std::vector<SqlStmt> sqlStmts;
    TimePoint startTime{};
    OptionalTime answerTime;  // unset until both parties were first "Up"
    int stageCount = 0;
    unsigned devices = 0;  // DeviceBits
    bool apnsSent = false;
    bool ast6WebOut = false;
    bool ast6WebOutOld = false;
    bool ast6WebIn = false;
    bool ast6WebInOld = false;
    // The last JSON piece of this call or a copy of it; only read through Piece(). Under the
    // model lock like everything else.
    mutable std::shared_ptr<const CallPiece> piece_;

    // {"ID","CallingParty","CalledParty","AnswerTime"}; a missing party is null; AnswerTime is
    // the whole seconds since the answer, 0 when unanswered, negative or kMaxAnswerSeconds and over.
    std::string MarshalJSON() const;
    void AppendJSON(std::string& out, TimePoint now) const;
    // The piece of the JSON form before the answer seconds, rebuilt only when the call changed
    // since it was last asked for: its ID, a party, a party's texts or its channel's name.
    const std::shared_ptr<const CallPiece>& Piece() const;
    // Appends `<answer seconds>}`, what follows the piece.
    void AppendAnswer(std::string& out, TimePoint now) const;

    // Names of the set device bits in the order "Mobile", "IPPhone", "WebPhone", "MobileIAX",
    // joined by " + ".
    std::string WhatDevices() const;

    // Sets seg's device bit on the call stored in `calls` under this call's ID (this copy is
    // left as it is); nothing when no call has the ID or seg is of no device type.
    void SetDevice(const KivoSegment& seg, KivoCalls& calls) const;

    bool IsDevice(unsigned mask) const { return (devices & mask) != 0; }

    // The recording texts; "" until set.
    const std::string& callRecordingPolicy() const;
    const std::string& callRecordingFilename() const;
    const std::string& callRecordingCDRFilename() const;
    const std::string& mixmonitorFilename() const;
    void SetRecording(CallRecording r) { recording = std::make_shared<const CallRecording>(std::move(r)); }

    // seg (by identity) is the calling or called party; false for an absent seg.
    bool IsOld(const SegmentPtr& seg) const;
    // seg (by identity) is one of the switch segments; false for an absent seg.
    bool IsSwitch(const SegmentPtr& seg) const;
};

// The device bit of a leg (0 for types that are no device of the user).
unsigned DeviceBit(const KivoSegment& seg);

}  // namespace quodex::model
