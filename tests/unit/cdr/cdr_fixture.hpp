/*
 * Pins every input a CDR statement depends on, so the tests can spell out text and values exactly.
 * FixedZone sets the process time zone before the CdrTest constructor body runs, and all times are
 * offsets back from the constant kNow, so no result depends on the machine or the clock. Tests
 * change call_ or the segments it shares with calling_ and called_, then pass them with kNow to
 * the code under test and compare the result with what Stmt builds. A mismatch is printed through
 * PrintTo.
 */
#pragma once
// A call-back call with fixed times, seen from a fixed local time zone (UTC+2 without daylight
// saving), so that every value of every statement can be written out in full.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "activecalls/cdr/cdr_statements.hpp"
#include "activecalls/model/call.hpp"
#include "activecalls/model/channel.hpp"
#include "activecalls/model/segment.hpp"

namespace quodex::model {

// Statements in failure messages: the text, then each value.
inline void PrintTo(const SqlStmt& stmt, std::ostream* os) {
    *os << "\n  " << stmt.text;
    for (const SqlValue& v : stmt.values) {
        // Text is printed in quotes and numbers without, so a bound "120" can be told from a bound
        // 120 in a failure message.
        if (const auto* s = std::get_if<std::string>(&v)) {
            *os << "\n    \"" << *s << "\"";
        } else if (const auto* n = std::get_if<long long>(&v)) {
            *os << "\n    " << *n;
        } else {
            *os << "\n    NULL";
        }
    }
}

}  // namespace quodex::model

namespace quodex::cdr::testing {

using namespace std::chrono_literals;
using model::SqlStmt;
using model::TimePoint;

// Sets just the name and the call id; a test that needs another key has to add it.
inline model::ChannelPtr Record(const std::string& name, const std::string& callid) {
    auto ch = std::make_shared<model::Channel>();
    ch->Set("Channel", name);
    ch->Set("callid", callid);
    return ch;
}

// Each value becomes the string alternative of SqlValue, so an expected "120" does not equal a
// bound integer 120. NULL and numbers cannot be expressed with this helper.
inline SqlStmt Stmt(std::string text, std::initializer_list<const char*> values) {
    SqlStmt s{std::move(text), {}};
    for (const char* v : values) s.values.emplace_back(std::string(v));
    return s;
}

// Changes the environment of the whole process for the lifetime of the object, then puts it back.
class FixedZone {
  public:
    FixedZone() {
        // The value is copied because the pointer from getenv may become invalid once setenv
        // changes the variable.
        if (const char* tz = std::getenv("TZ")) old_ = tz;
        // POSIX counts the offset westward, so -2 means two hours ahead of UTC. No second zone
        // name follows, hence no daylight saving.
        setenv("TZ", "QDX-2", 1);
        tzset();
    }
    ~FixedZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            // A variable that was unset must be removed again, since an empty TZ is not the same
            // as none.
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore the old zone a second time, possibly while the other object still needs
    // the fixed one.
    FixedZone(const FixedZone&) = delete;
    FixedZone& operator=(const FixedZone&) = delete;

  private:
    std::optional<std::string> old_;
};

class CdrTest : public ::testing::Test {
  protected:
    // 2026-12-15 10:00:00 UTC, 12:00:00 local.
    static constexpr TimePoint kNow{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 10h};

    CdrTest() {
        // 201 is called back on the mobile number SIP/trunk-0000000b through a Local pair and
        // then reaches 202.
        calling_ = std::make_shared<model::KivoSegment>();
        calling_->Extension = "201";
        calling_->Type = "Mobile";
        calling_->ReqID = "R1";
        calling_->State = "Up";
        // Measured at kNow this gives a duration of 120 and, with the answer 60 seconds ago, 60
        // billed seconds. The start reads 11:58:00 local time.
        calling_->startTime = kNow - 120s;
        calling_->answerTime = kNow - 60s;
        calling_->stageCount = 2;
        // The call ids end in .10, .11 and .12 for the two halves and the device channel, so an
        // expected uniqueid shows which record it was taken from.
        calling_->local1 = Record("Local/0170@from-internal-0000000a;1", "1765792680.10");
        calling_->local2 = Record("Local/0170@from-internal-0000000a;2", "1765792680.11");
        calling_->Channel = Record("SIP/trunk-0000000b", "1765792680.12");

        called_ = std::make_shared<model::KivoSegment>();
        called_->Extension = "202";
        called_->Type = "Phone";
        called_->State = "Up";
        called_->startTime = kNow - 118s;
        called_->answerTime = kNow - 65s;
        called_->Channel = Record("SIP/202-0000000c", "1765792680.13");

        call_.ID = "R1";
        call_.CDRcallid = "1765792680.12";
        call_.CDRchannelname = "SIP/trunk-0000000b";
        call_.CallingParty = calling_;
        call_.CalledParty = called_;
        call_.SetRecording({.callRecordingCDRFilename = "out-201-202.wav"});
        call_.startTime = kNow - 125s;
        call_.answerTime = kNow - 65s;
        call_.devices = model::kDeviceMobile | model::kDeviceIPPhone;
    }

    // Declared first, so the zone is set before the other members exist and restored after they
    // are gone.
    FixedZone zone_;
    model::SegmentPtr calling_;
    model::SegmentPtr called_;
    model::KivoCall call_;
    // The flag selects the column layout, false for the standard one and true for Yeastar; the
    // text is the table name.
    const CdrLayout standard_{false, "cdr"};
    const CdrLayout yeastar_{true, "cdr"};
};

}  // namespace quodex::cdr::testing
