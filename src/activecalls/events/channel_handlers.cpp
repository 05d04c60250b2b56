#include "activecalls/events/channel_handlers.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "activecalls/actions/hangup_channel.hpp"
#include "activecalls/actions/small_actions.hpp"
#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/cdr/cdr_executor.hpp"
#include "activecalls/cdr/cdr_statements.hpp"
#include "activecalls/model/call_model.hpp"
#include "configs/settings.hpp"
#include "configs/users_config.hpp"

namespace quodex::events {
namespace {

using model::ChannelPtr;
using model::KivoCall;
using model::SegmentPtr;

constexpr std::string_view kMixMonitorFilename = "MIXMONITOR_FILENAME";
constexpr std::string_view kRecordingFile = "CDR(recordingfile)";

model::TimePoint Now() {
    return std::chrono::system_clock::now();
}

bool HasChannel(const SegmentPtr& party) {
    return party && party->Channel;
}

}  // namespace

Error ChannelHandlers::processNewChannel(const ami::AmiStruct& m) {
    auto ch = std::make_shared<model::Channel>();
    // Keys are set in the order a record keeps them (the order of their numbers, which the key
    // registry gives the keys read most first), so that each one lands at the end instead of
    // moving the ones set before it: every channel passes here. Texts go from the message into
    // the record without a copy in between.
    const std::string_view clidnum = m.ClidNumView();
    const std::string_view clidname = m.View("CallerIDName");
    ch->SetText("Channel", m.ChannelNameView());
    ch->SetText(model::Key::state, m.StateView());
    ch->Set(model::Key::update, 1LL);
    ch->SetText(model::Key::clidnum, clidnum);
    ch->SetText(model::Key::clidname, clidname);
    // Asterisk 12 and later name the first channel of a call in every channel's Linkedid: a
    // channel that a Dial() created carries its caller's, a channel that an Originate or a phone
    // started carries its own. The Newexten "AppDial" that also tells a dialled channel is of the
    // "dialplan" class, which this server's login does not ask for, so the Linkedid is what
    // reliably arrives. Local halves have calls of their own to follow and stay as they are.
    const std::string_view uniqueid = m.View("Uniqueid");
    if (std::string_view linked = m.View("Linkedid"); !linked.empty() && linked != uniqueid && ch->IsChannel())
        ch->Set(model::Key::AppDial, "Linkedid");
    ch->SetText(model::Key::Exten, m.View("Exten"));
    ch->SetText(model::Key::callid, uniqueid);
    ch->SetText(model::Key::firstClidnum, clidnum);
    ch->SetText(model::Key::firstClidname, clidname);
    ch->Set(model::Key::starttime, Now());
    ctx_.model.CurrentChannels.Append(std::move(ch));
    return {};
}

Error ChannelHandlers::processNewExten(const ami::AmiStruct& m) {
    auto found = ctx_.model.CurrentChannels.FindChannel(m.ChannelNameView());
    if (!found.ok()) return found.err.Wrap("processNewExten");
    model::Channel& ch = *found.value;
    if (m.View("Application") == "AppDial") ch.Set(model::Key::AppDial, "AppDial");
    // The first real extension a channel reaches is the one that stays.
    if (const std::string_view exten = ch.Get(model::Key::Exten); !exten.empty() && exten != "s") return {};
    // Asterisk 12 and later name it "Exten", older ones "Extension".
    std::string_view e = m.View("Exten");
    ch.SetText(model::Key::Exten, e.empty() ? m.View("Extension") : e);
    ch.Inc();
    return {};
}

Error ChannelHandlers::processNewCallerId(const ami::AmiStruct& m) {
    auto found = ctx_.model.CurrentChannels.FindChannel(m.ChannelNameView());
    if (!found.ok()) return found.err;
    model::Channel& ch = *found.value;
    const std::optional<std::string_view> name_now = ch.Text(model::Key::clidname);
    // The browser phone keeps the name this server gave it.
    if (name_now && name_now->starts_with(model::kMarkerWebPhone)) return {};
    const std::string_view fresh = m.ClidNumView();
    const std::optional<std::string_view> number_now = ch.Text(model::Key::clidnum);
    const std::string_view cur = number_now.value_or(std::string_view());
    // A known extension's number is not overwritten by another number.
    if (fresh != cur && ctx_.users.IsExten(cur)) return {};
    // Every Dial event passes here with the caller id the record mostly holds already: only a
    // different text is written. Compared before the first write, which may move the values.
    const std::string_view name = m.View("CallerIDName");
    const bool same_name = name_now && *name_now == name;
    if (!number_now || *number_now != fresh) ch.SetText(model::Key::clidnum, fresh);
    if (!same_name) ch.SetText(model::Key::clidname, name);
    ch.Inc();
    return {};
}

Error ChannelHandlers::processNewState(const ami::AmiStruct& m) {
    auto found = ctx_.model.CurrentChannels.FindChannel(m.ChannelNameView());
    if (!found.ok()) return found.err.Wrap("processNewState");
    found.value->SetText(model::Key::state, m.StateView());
    found.value->Inc();
    return {};
}

Error ChannelHandlers::askChannelVariables(const ami::AmiStruct& m) {
    auto found = ctx_.model.CurrentChannels.FindChannel(m.ChannelNameView());
    if (!found.ok()) return found.err.Wrap("askChannelVariables");
    // The answer starts the chain that reads the call's recording names (processGetVar).
    if (!found.value->IsDefined(kMixMonitorFilename))
        actions::actionGetVar(ctx_.commands, found.value->Get("Channel"), kMixMonitorFilename);
    return {};
}

Error ChannelHandlers::processGetVar(const ami::AmiStruct& m) {
    return getVar(m).Wrap("processGetVar");
}

Error ChannelHandlers::getVar(const ami::AmiStruct& m) {
    model::CallModel& mdl = ctx_.model;
    // The Getvar action carries the channel name as its ActionID.
    auto found = mdl.CurrentChannels.FindChannel(m.Get("ActionID"));
    if (!found.ok()) return found.err;
    const ChannelPtr& ch = found.value;
    std::string variable = m.Get("Variable");
    std::string value = m.Get("Value");
    ch->Set(variable, value);
    ch->Inc();

    std::string name(ch->Get("Channel"));
    if (variable == kMixMonitorFilename && !value.empty()) {
        for (std::string_view next : {"REC_POLICY_MODE", "CALLFILENAME", "CDR(recordingfile)"})
            actions::actionGetVar(ctx_.commands, name, next);
    }
    if (variable != kRecordingFile || value.empty()) return {};

    // The last of the recording answers: the first recording seen for a call is the call's.
    if (ch->IsLocal2()) {
        // The ";2" half records the same conversation as the channel it dials.
        actions::actionCommand(ctx_.commands, "mixmonitor stop " + name);
        return {};
    }
    auto seg = ch->IsLocal1() ? mdl.segments.FindLocal1(nullptr, ch, nullptr, mdl.CurrentChannels)
                              : mdl.segments.Find(ch);
    if (!seg.ok()) return seg.err;
    auto call = mdl.calls.Find(seg.value);
    if (!call.ok()) return call.err;
    KivoCall& stored = mdl.calls[static_cast<std::size_t>(call.index)];
    if (!stored.mixmonitorFilename().empty()) return {};
    stored.SetRecording({.callRecordingPolicy = std::string(ch->Get("REC_POLICY_MODE")),
                         .callRecordingFilename = std::string(ch->Get("CALLFILENAME")),
                         .callRecordingCDRFilename = std::string(ch->Get(kRecordingFile)),
                         .mixmonitorFilename = std::string(ch->Get(kMixMonitorFilename))});
    return {};
}

Error ChannelHandlers::processMoH(const ami::AmiStruct& m) {
    auto found = ctx_.model.CurrentChannels.FindChannel(m.ChannelNameView());
    if (!found.ok()) return found.err.Wrap("processMoH");
    std::string state = m.Get("State");
    if (state == "Start") found.value->Set(model::Key::state, "OnHold");
    if (state == "Stop") found.value->Set(model::Key::state, "Up");
    found.value->Inc();
    return {};
}

Error ChannelHandlers::processBridgeAction(const ami::AmiStruct& m) {
    auto found = ctx_.model.CurrentChannels.FindChannel(m.Get("Channel1"));
    if (!found.ok()) return found.err;
    if (ctx_.settings.flavour()->Asterisk6)
        return Error::New("(processBridgeAction) There are no BridgeAction Event (very unlikely)");
    // A bridge made through the AMI leaves rows of the exchange that belong to no real call.
    auto stmt = cdr::BridgeCleanupStmt(ctx_.settings.cdr_db()->Table, m.Get("Channel2"), m.Get("Channel1"));
    return cdr::AddSqlStmt(ctx_.model, found.value, std::move(stmt));
}

Error ChannelHandlers::processHangup(const ami::AmiStruct& m) {
    model::CallModel& mdl = ctx_.model;
    auto found = mdl.CurrentChannels.FindChannel(m.ChannelNameView());
    if (!found.ok()) return found.err.Wrap("processHangup");
    if (Error err = mdl.CurrentChannels.Delete(found.index))
        return Error::New(fmt::format("(processHangup) very unlikely. {}", err.text()));

    auto leg = mdl.segments.Find(found.value);
    if (!leg.ok()) return {};  // the channel carried no leg
    const SegmentPtr seg = leg.value;
    seg->State = "Down";

    const int index = seg->ReqID.empty() ? mdl.calls.FindIndex(seg) : mdl.calls.FindID(seg->ReqID).index;
    if (index < 0) {
        (void)mdl.segments.DeleteSegment(seg);
        return {};
    }
    const auto pos = static_cast<std::size_t>(index);
    const cdr::CdrLayout layout = cdr::LayoutOf(ctx_.settings);
    // Reported after the settlement: a leg whose rows cannot be written must still leave the model.
    Error cdr_err;

    // The call list is not resized before endCall, so this reference stays valid until then.
    KivoCall& stored = mdl.calls[pos];
    if (seg == stored.switch1) {
        dropSwitchLeg(pos, seg, &KivoCall::switch1, &KivoCall::CallingParty, layout);
    } else if (seg == stored.switch2) {
        dropSwitchLeg(pos, seg, &KivoCall::switch2, &KivoCall::CalledParty, layout);
    } else if (seg == stored.CallingParty || seg == stored.CalledParty) {
        const bool calling = seg == stored.CallingParty;
        // Only legs this server originated have Local halves to end and rows of their own.
        if (!seg->ReqID.empty()) {
            hangupLocalHalf(seg->local2);
            hangupLocalHalf(seg->local1);
            if (calling && layout.yeastar)
                stored.sqlStmts.push_back(cdr::YeastarCallingPartyCleanupStmt(layout.table, stored, *seg));
            cdr_err = cdr::PrintCDRData(mdl, layout, seg, KivoCall(stored), Now());
        }
        seg->Channel = nullptr;
        mdl.segments.Reindex(seg);
        // A call switch still being prepared for the gone party has nothing left to replace.
        if (const SegmentPtr& sw = calling ? stored.switch1 : stored.switch2)
            (void)actions::actionHangupChannel(ctx_.commands, sw);
    } else {
        // A leg that plays no part in its call (a follow-me leg cancelled while another still
        // rings) would otherwise stay in the segment list for ever.
        (void)mdl.segments.DeleteSegment(seg);
        return {};
    }

    if (seg == stored.CalledParty) handOverRoom(stored.CallingParty);
    if (seg == stored.CallingParty) handOverRoom(stored.CalledParty);

    if (!HasChannel(stored.CallingParty) && !HasChannel(stored.CalledParty)) endCall(pos, layout);
    return cdr_err;
}

void ChannelHandlers::dropSwitchLeg(std::size_t pos, const SegmentPtr& seg, SegmentPtr KivoCall::*slot,
                                    SegmentPtr KivoCall::*party, const cdr::CdrLayout& layout) {
    model::CallModel& mdl = ctx_.model;
    KivoCall& stored = mdl.calls[pos];
    ctx_.cdr.PrintDelayCDRData(*seg, stored);
    stored.*slot = nullptr;
    (void)mdl.segments.DeleteSegment(seg);
    if (layout.yeastar)
        stored.sqlStmts.push_back(cdr::YeastarSwitchLegCleanupStmt(layout.table, stored, *seg));
    if (const SegmentPtr& p = stored.*party) p->Trying.clear();
    hangupLocalHalf(seg->local2);
    hangupLocalHalf(seg->local1);
}

void ChannelHandlers::hangupLocalHalf(const ChannelPtr& half) {
    // Asterisk 12 and later hang a Local pair up by themselves (or optimise it away) and report
    // it: a half whose Hangup has come is gone, and a Hangup for it would only be refused. Older
    // exchanges keep being asked, as they always were.
    if (half && ctx_.model.dial_begin_events &&
        !ctx_.model.CurrentChannels.FindChannel(half->Get("Channel")).ok())
        return;
    (void)actions::actionHangupChannel(ctx_.commands, half);
}

void ChannelHandlers::handOverRoom(const SegmentPtr& host) {
    // A party in no room hosts none, even when its extension is empty too.
    if (!HasChannel(host) || host->MeetmeRoom.empty() || host->MeetmeRoom != host->Extension) return;
    for (const SegmentPtr& s : ctx_.model.segments) {
        if (s->Extension != host->Extension || s->Channel || !s->MeetmeRoom.empty()) continue;
        s->MeetmeRoom = host->Extension;
        s->Channel = host->Channel;
        s->State = "Up";
        host->Channel = nullptr;
        ctx_.model.segments.Reindex(s);
        ctx_.model.segments.Reindex(host);
        return;
    }
}

void ChannelHandlers::endCall(std::size_t pos, const cdr::CdrLayout& layout) {
    model::CallModel& mdl = ctx_.model;
    KivoCall& stored = mdl.calls[pos];
    for (const SegmentPtr& sw : {stored.switch1, stored.switch2}) {
        if (!sw) continue;
        ctx_.cdr.PrintDelayCDRData(*sw, stored);
        (void)actions::actionHangupChannel(ctx_.commands, sw);
    }
    // A call with a single statement has nothing the exchange's own rows do not already say.
    if (stored.sqlStmts.size() > 1) {
        stored.sqlStmts.push_back(cdr::CallSummaryStmt(layout, stored, Now()));
        ctx_.cdr.ExecSqlStmts(stored);
    }
    // Requests still pending for this call can never complete now (a mobile-number switch never
    // originates, an exchange restart loses answers): they go with the call, so the registries stay
    // bounded and no later leg can be given the id of a call that is gone.
    mdl.call_switches.DeleteReqID(stored.ID);
    mdl.quick_dials.DeleteReqID(stored.ID);
    const SegmentPtr calling = stored.CallingParty;
    const SegmentPtr called = stored.CalledParty;
    (void)mdl.segments.DeleteSegment(calling);
    (void)mdl.segments.DeleteSegment(called);
    (void)mdl.calls.Delete(static_cast<int>(pos));
}

}  // namespace quodex::events
