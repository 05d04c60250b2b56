#include "activecalls/events/call_handlers.hpp"

#include <array>
#include <chrono>
#include <optional>

#include "activecalls/actions/complete_call_switch.hpp"
#include "activecalls/actions/hangup_channel.hpp"
#include "activecalls/actions/small_actions.hpp"
#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/cdr/cdr_statements.hpp"
#include "activecalls/events/handler_context.hpp"
#include "activecalls/model/call_model.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "configs/settings.hpp"
#include "configs/users_config.hpp"

namespace quodex::events {

using model::ChannelPtr;
using model::KivoCall;
using model::SegmentPtr;

namespace {

model::TimePoint Now() {
    return std::chrono::system_clock::now();
}

// The exchange's follow-me dialplan reaches each leg through a Local channel of these names.
bool IsFollowMeName(std::string_view name) {
    return name.starts_with("Local/FMPR-") || name.starts_with("Local/FMGL-");
}

// The answered and cancelled reports only look at the shorter common prefix.
bool IsFollowMeEnd(std::string_view name) {
    return name.starts_with("Local/FM");
}

// The request id after a device marker; nullopt when `text` does not carry the marker.
std::optional<std::string> AfterMarker(std::string_view text, std::string_view marker) {
    if (!text.starts_with(marker)) return std::nullopt;
    return std::string(text.substr(marker.size()));
}

// Errors raised from more than one step.
Error NoFollowMeSegment() {
    return Error::New("(processDial) Could not find Follow Me Segment");
}
Error NoFollowMeCall() {
    return Error::New("(processDial) (FollowMe) Could not find Call or No ReqID");
}
Error NotGeneralFreePBX(const Error& err) {
    if (!err) return {};
    return Error::New("(processDial) (Not General FreePBX Case) " + err.text());
}
Error CallSwitchFailed(const Error& err) {
    return Error::New("(processUserEvent) CallSwitch " + err.text());
}

// A new leg carrying the id of a live call is a call-switch leg: it waits as the switch segment of
// the side whose user it belongs to, numbered as the call's next stage.
Error AttachSwitchLeg(KivoCall& call, const SegmentPtr& leg) {
    if (leg->stageCount == 0) leg->stageCount = ++call.stageCount;
    if (call.CallingParty && leg->Extension == call.CallingParty->Extension) {
        call.switch1 = leg;
    } else if (call.CalledParty && leg->Extension == call.CalledParty->Extension) {
        call.switch2 = leg;
    } else {
        return Error::New("(processDial) CallSwitch, could not find extension");
    }
    return {};
}

// One ";2" half of a ring-all follow-me dials several phones; the leg that answered is the one
// carried by the destination the event names. Nothing when the event names none we know.
SegmentPtr AnsweringLeg(const model::CallModel& model, const ChannelPtr& local2,
                        const std::string& destination) {
    if (destination.empty()) return nullptr;
    auto dest = model.CurrentChannels.FindChannel(destination);
    if (!dest.ok()) return nullptr;
    for (const SegmentPtr& s : model.segments) {
        if (s->local2 && model::ChannelName(s->local2) == model::ChannelName(local2) &&
            model::DeepEqual(s->Channel, dest.value))
            return s;
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dial

Error CallHandlers::processDial(ami::AmiStruct& m) {
    // Read before the headers change below: a Set may move the text that a view points into.
    const std::string_view event = m.View("Event");
    const bool begin = event == "DialBegin";
    const bool end = event == "DialEnd";
    if (begin || end) {
        ctx_.model.dial_begin_events = true;
        std::string destination(m.View("DestChannel"));
        m.Set("SubEvent", begin ? "Begin" : "End");
        m.Set("Destination", destination);
    }
    // The newer events carry the sub-event just set; only the older Dial is asked for it.
    const std::string_view sub_event = begin ? "Begin" : end ? "End" : m.View("SubEvent");

    if (sub_event == "End" && IsFollowMeEnd(m.GetChannelName())) {
        std::string_view status = m.View("DialStatus");
        if (status == "ANSWER") return dialAnswered(m);
        if (status == "CANCEL") return dialCancelled(m);
    }
    // Any other end or sub-event tells nothing new; an event without SubEvent is a begin (a
    // SubEvent present with an empty value is neither).
    if (sub_event != "Begin" && (!sub_event.empty() || m.IsDefined("SubEvent"))) return {};
    return dialBegin(m);
}

Result<CallHandlers::FollowMeLeg> CallHandlers::findFollowMeCall(const ami::AmiStruct& m,
                                                                 bool by_destination) {
    model::CallModel& model = ctx_.model;
    auto source = model.CurrentChannels.FindChannel(m.ChannelNameView());
    if (!source.ok()) return source.err.Wrap("processDial");

    SegmentPtr leg;
    if (by_destination) leg = AnsweringLeg(model, source.value, m.Get("Destination"));
    if (!leg) {
        auto found = model.segments.FindLocal2(nullptr, nullptr, source.value);
        if (found.err) return NoFollowMeSegment();
        leg = found.value;
    }
    if (leg->ReqID.empty()) return Error::New("(processDial) (FollowMe) No ReqID");
    auto call = model.calls.FindID(leg->ReqID);
    if (!call.ok()) return Error::New("(processDial) (FollowMe) Could not find Call");
    return FollowMeLeg{leg, call.index};
}

// The first follow-me leg that answers stands for the called party from now on.
Error CallHandlers::dialAnswered(const ami::AmiStruct& m) {
    auto found = findFollowMeCall(m, true);
    if (found.err) return found.err;
    const SegmentPtr& leg = found.value.leg;
    KivoCall& call = ctx_.model.calls[static_cast<std::size_t>(found.value.call)];

    // A repeated answer of the same leg must not drop the leg itself from the segment list.
    if (call.CalledParty != leg) (void)ctx_.model.segments.DeleteSegment(call.CalledParty);
    call.CalledParty = leg;
    ctx_.model.calls.Reindex(static_cast<std::size_t>(found.value.call));

    model::TimePoint now = Now();
    leg->State = "Up";
    leg->RecordStateTimes(now);
    if (!call.answerTime && call.CallingParty && call.CallingParty->State == "Up") call.answerTime = now;
    return {};
}

Error CallHandlers::dialCancelled(const ami::AmiStruct& m) {
    auto found = findFollowMeCall(m, false);
    if (found.err) return found.err;
    const KivoCall& call = ctx_.model.calls[static_cast<std::size_t>(found.value.call)];
    if (const SegmentPtr& called = call.CalledParty) {
        --called->followmeCount;
        called->State = "Down";
    }
    return {};
}

Error CallHandlers::dialBegin(const ami::AmiStruct& m) {
    const model::Channels& channels = ctx_.model.CurrentChannels;
    auto source = channels.FindChannel(m.ChannelNameView());
    if (!source.ok()) return source.err.Wrap("processDial");
    auto destination = channels.FindChannel(m.View("Destination"));
    if (!destination.ok()) return Error::New("(processDial) no dstchannel " + destination.err.text());
    if (destination.value->IsLocal2())
        return Error::New("(processDial) AMI Dial Event with Destination:Local2 ");

    if (source.value->IsLocal2()) return dialFromLocal2(source.value, destination.value);
    if (source.value->IsLocal1()) return dialFromLocal1(source.value, destination.value);
    return dialFromChannel(m, source.value, destination.value);
}

// The dialplan behind a Local channel dials the real device or number.
Error CallHandlers::dialFromLocal2(const ChannelPtr& source, const ChannelPtr& destination) {
    model::CallModel& model = ctx_.model;
    auto created =
        model.segments.CreateNewSegmentLocal2(source, destination, model.CurrentChannels, ctx_.users);
    if (created.err) return created.err.Wrap("processDial");
    const SegmentPtr& leg = created.value;

    // A follow-me leg waits on its own until it is answered or cancelled.
    if (IsFollowMeName(source->Get("Channel"))) return {};

    if (auto call = model.calls.FindID(leg->ReqID); call.ok())
        return AttachSwitchLeg(model.calls[static_cast<std::size_t>(call.index)], leg);

    if (!leg->ReqID.empty()) {
        // A quick dial: the user's own device rings first, the number waits as a placeholder.
        auto placeholder = model.segments.CreateNewSegmentQuickDial(leg, model.quick_dials);
        if (placeholder.err) return placeholder.err.Wrap("processDial");
        return model.calls.CreateNewCall(leg, placeholder.value).Wrap("processDial");
    }

    if (destination->IsLocal1())
        return Error::New("(processDial) Weird Case: Channel:Local2 calling Destanation:Local1");
    auto first = model.segments.FindLocal1(nullptr, leg->local1, nullptr, model.CurrentChannels);
    if (!first.ok()) return Error::New("(processDial) (Originate Dial)");
    return NotGeneralFreePBX(model.calls.CreateNewCall(first.value, leg));
}

Error CallHandlers::dialFromLocal1(const ChannelPtr& source, const ChannelPtr& destination) {
    model::CallModel& model = ctx_.model;
    if (destination->IsLocal1()) {
        if (!IsFollowMeName(destination->Get("Channel")))
            return Error::New("(processDial) Weird Case: Channel:Local1 calling Destanation:Local1");
        auto seg = model.segments.FindLocal2(nullptr, source, nullptr);
        if (seg.err) return NoFollowMeSegment();
        auto call = model.calls.Find(seg.value);
        if (!call.ok()) return NoFollowMeCall();
        offerFollowMe(call.index, destination);
        return {};
    }

    // The ";1" half runs an application that dials, as an originate whose application is Dial.
    auto seg = model.segments.FindLocal2(nullptr, source, nullptr);
    if (seg.err)
        return Error::New("(processDial) Impossible Case: Channel:Local1 cames before channel:local2");
    if (!seg.value->ReqID.empty()) {
        // A client request: its placeholder, waiting on this ";1" half, takes the real channel.
        auto updated = model.segments.UpdateSegmentLocal1(source, destination, ctx_.users);
        if (updated.err) return updated.err.Wrap("processDial");
        notifyIfRinging(updated.value);
        return {};
    }
    auto other = model.segments.CreateNewSegmentLocal1(source, destination, ctx_.users);
    if (other.err) return other.err.Wrap("processDial");
    return NotGeneralFreePBX(model.calls.CreateNewCall(seg.value, other.value));
}

Error CallHandlers::dialFromChannel(const ami::AmiStruct& m, const ChannelPtr& source,
                                    const ChannelPtr& destination) {
    model::CallModel& model = ctx_.model;
    if (destination->IsLocal1()) {
        if (!IsFollowMeName(destination->Get("Channel")))
            return Error::New("(processDial) (dstchannel.IsLocal1) (very rare in FreePBX)");
        auto seg = model.segments.Find(source);
        if (!seg.ok()) return NoFollowMeSegment();
        auto call = model.calls.Find(seg.value);
        if (!call.ok()) return NoFollowMeCall();
        offerFollowMe(call.index, destination);
        return {};
    }

    auto first = model.segments.CreateNewSegment(source, ctx_.users);
    if (first.err) {
        // The caller already has a leg: its call now rings this destination.
        if (!model.segments.UpdateCalledPartyChannel(first.value, destination, model.calls, ctx_.users)) {
            if (const KivoCall* call = model.calls.FindEntry(first.value)) {
                const SegmentPtr called = call->CalledParty;
                notifyIfRinging(called);
            }
        }
        return {};
    }
    // A dialled outside number has no caller id of its own: the number dialled stands for it.
    // Asterisk 12 and later spell the header "DialString".
    if (destination->Get(model::Key::clidnum).empty())
        destination->Set(model::Key::clidnum, m.IsDefined("Dialstring") ? m.Get("Dialstring") : m.Get("DialString"));
    auto second = model.segments.CreateNewSegment(destination, ctx_.users);
    if (Error err = model.calls.CreateNewCall(first.value, second.value))
        return Error::New("(processDial)  " + err.text());
    notifyIfRinging(second.value);
    return {};
}

// A phone that rang before the Dial event attached it to its call (Asterisk 12 and later report
// the dialled channel's Ringing first) gets the call's push notification now.
void CallHandlers::notifyIfRinging(const SegmentPtr& party) {
    KivoCall* stored = ctx_.model.calls.FindEntry(party);
    if (stored && stored->CalledParty == party) model::NotifyCalledPartyRinging(*stored, ctx_.push);
}

// The called party now stands for every follow-me leg being rung; the legs find the call through
// the request id left on the follow-me Local channel.
void CallHandlers::offerFollowMe(int call, const ChannelPtr& destination) {
    const KivoCall& stored = ctx_.model.calls[static_cast<std::size_t>(call)];
    if (const SegmentPtr& called = stored.CalledParty) {
        ++called->followmeCount;
        called->State = "Ringing";
        called->Type = "phone";
        called->Channel = nullptr;
        ctx_.model.segments.Reindex(called);
    }
    destination->Set("ReqID", stored.ID);
}

// ---------------------------------------------------------------------------------------------
// Newchannel, Newexten, Newstate

Error CallHandlers::processNewChannel(const ami::AmiStruct& m) {
    if (m.View("Exten") == "s") return {};
    return processNewState(m);
}

Error CallHandlers::processNewExten(const ami::AmiStruct& m) {
    return processNewState(m);
}

Error CallHandlers::processNewState(const ami::AmiStruct& m) {
    model::CallModel& model = ctx_.model;
    auto found = model.CurrentChannels.FindChannel(m.ChannelNameView());
    if (!found.ok()) return found.err.Wrap("processNewState");
    const ChannelPtr& record = found.value;

    // Read in place: only the checks before the first change of the record look at it.
    const std::string_view state = record->Get(model::Key::state);
    auto requester_ringing = [&] {
        const std::string_view clidname = record->Get(model::Key::clidname);
        return clidname.starts_with(model::kMarkerWebPhone) || clidname.starts_with(model::kMarkerIPPhone);
    };
    if (state != "Up" && state != "Ring" && !(state == "Ringing" && requester_ringing())) return {};
    // A channel that a Dial() created joins its call through the Dial event that names it; on
    // Asterisk 12 and later its state (and the extension it inherits) can arrive before that event.
    // Asked before the segment lookup, which costs more and changes nothing either way.
    if (!record->IsChannel() || record->IsDefined(model::Key::AppDial)) return {};
    if (model.segments.Find(record).ok()) return {};

    // A copy: creating the leg may add keys to the record.
    const std::string exten(record->Get(model::Key::Exten));
    if ((exten.empty() || exten == "s") && record->Get(model::Key::clidname).starts_with("Kivo")) {
        // A channel this server originated for a client request.
        auto created = model.segments.CreateChannelSegment(record, ctx_.users);
        if (created.err) return Error::New("(processNewState) Not Extension?!! " + created.err.text());
        const SegmentPtr& seg = created.value;
        if (auto request = model.quick_dials.Find(seg->ReqID, seg->Extension); request.ok()) {
            SegmentPtr target = model.segments.CreateExtenSegment(request.value.DialString);
            (void)model.calls.CreateNewCall(seg, target);
            return {};
        }
        if (auto call = model.calls.FindID(seg->ReqID); call.ok())
            return AttachSwitchLeg(model.calls[static_cast<std::size_t>(call.index)], seg);
        return {};
    }

    if (exten.empty()) return {};
    if (exten == "wait" && record->Get("Channel").find(model::kMarkerMobilePhone) != std::string::npos) {
        // The mobile app dialled in to take over a call; a pending "MobileDial" switch says which.
        SegmentPtr seg = model.segments.CreateNewSegment(record, ctx_.users).value;
        if (auto request = model.call_switches.FindVia("MobileDial", record->Get(model::Key::clidnum)); request.ok())
            seg->ReqID = request.value.ReqID;
        return {};
    }
    // A device entered a dialplan extension or application without dialling anyone.
    auto seg = model.segments.CreateChannelSegment(record, ctx_.users);
    if (seg.err) return {};
    SegmentPtr target = model.segments.CreateExtenSegment(exten);
    (void)model.calls.CreateNewCall(seg.value, target);
    return {};
}

// ---------------------------------------------------------------------------------------------
// OriginateResponse

Error CallHandlers::processOriginateResponse(const ami::AmiStruct& m) {
    std::string_view action_id = m.View("ActionID");
    if (!action_id.starts_with("Client-Request-Kivo")) return {};
    const bool quick_dial = action_id.starts_with("Client-Request-KivoDial");
    const bool call_switch = !quick_dial && action_id.starts_with("Client-Request-KivoSwitch");
    const bool failed = m.View("Response") == "Failure";
    model::CallModel& model = ctx_.model;

    ChannelPtr record = model.CurrentChannels.FindChannel(m.ChannelNameView()).value;
    std::string name = m.Get("CallerIDName");
    std::string id;
    std::string via;
    if (auto mobile = AfterMarker(name, model::kMarkerMobilePhone)) {
        id = *mobile;
        bool app = record && record->Get("Channel").find(model::kMarkerMobilePhone) != std::string::npos;
        via = app ? "MobileIax" : "Mobile";
    } else if (auto web = AfterMarker(name, model::kMarkerWebPhone)) {
        id = *web;
        via = "WebPhone";
    } else if (auto phone = AfterMarker(name, model::kMarkerIPPhone)) {
        id = *phone;
        via = "Phone";
    } else {
        if (!record || !record->IsChannel()) return {};
        auto seg = model.segments.Find(record);
        if (!seg.ok()) return seg.err.Wrap("processOriginateResponse");
        id = seg.value->ReqID;
    }

    std::string ext = m.IsDefined("CallerIDNum") ? m.Get("CallerIDNum") : m.Get("CallerID");
    if (!ctx_.users.IsExten(ext)) return Error::New("(processOriginateResponse) Extension is not defined");

    // The request is answered either way: it leaves its registry. A call switch leaves the entry of
    // its own device, so that a later switch of the same call to that device is not taken for a
    // double click.
    if (quick_dial) {
        auto request = model.quick_dials.Find(id, ext);
        (void)model.quick_dials.Delete(request.index);
    } else if (call_switch) {
        auto request = model.call_switches.Find(id, via, ext);
        (void)model.call_switches.Delete(request.index);
    }

    if (failed && ctx_.updates && (quick_dial || call_switch)) {
        ami::AmiStruct feedback;
        feedback.Set("Feedback", quick_dial ? "QuickDialFailed" : "CallSwitchFailed");
        feedback.Set("Exten", ext);
        feedback.Set("ReqID", id);
        if (call_switch) feedback.Set("Via", via);
        ctx_.updates->sendAmiFeedback(feedback);
    }

    auto found = model.calls.FindID(id);
    if (!found.ok()) return {};
    KivoCall& call = model.calls[static_cast<std::size_t>(found.index)];

    if (quick_dial) {
        const SegmentPtr& calling = call.CallingParty;
        if (!calling || calling->State != "Dialing") return {};
        // The user's own device answered: the number is now being dialled by the exchange.
        if (call.CalledParty) {
            call.CalledParty->Type = "Application";
            call.CalledParty->State = calling->local2 ? calling->local2->Get(model::Key::state) : std::string();
        }
        calling->State = calling->Channel ? calling->Channel->Get(model::Key::state) : std::string();
        if (calling->State == "Up" && !calling->IsAnswered()) calling->answerTime = Now();
        return {};
    }
    if (call_switch && failed) {
        if (call.CallingParty && ext == call.CallingParty->Extension &&
            call.CallingParty->Trying == "MobileIax") {
            call.CallingParty->Trying.clear();
        } else if (call.CalledParty && ext == call.CalledParty->Extension &&
                   call.CalledParty->Trying == "MobileIax") {
            call.CalledParty->Trying.clear();
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// UserEvent "KivoCallSwitch"

Error CallHandlers::processUserEvent(ami::AmiStruct& m) {
    if (m.View("UserEvent") != "KivoCallSwitch") return {};
    model::CallModel& model = ctx_.model;
    auto record = model.CurrentChannels.FindChannel(m.ChannelNameView());
    if (!record.ok()) return record.err.Wrap("processUserEvent");

    SegmentPtr fresh;
    if (record.value->IsLocal1()) {
        auto seg = model.segments.FindLocal2(nullptr, record.value, nullptr);
        if (seg.err) return seg.err.Wrap("processUserEvent");
        fresh = seg.value;
    } else if (record.value->IsChannel()) {
        auto seg = model.segments.Find(record.value);
        if (!seg.ok()) return seg.err.Wrap("processUserEvent");
        fresh = seg.value;
    } else {
        // The record was found, so the lookup has no error text to add.
        return Error::New("(processUserEvent) very rare case " + record.err.text());
    }

    auto call = model.calls.FindID(fresh->ReqID);
    if (!call.ok()) return CallSwitchFailed(call.err);
    const KivoCall& found = call.value;
    bool calling_side;
    if (found.CallingParty && fresh->Extension == found.CallingParty->Extension) {
        calling_side = true;
    } else if (found.CalledParty && fresh->Extension == found.CalledParty->Extension) {
        calling_side = false;
    } else {
        return Error::New("(processUserEvent) CallSwitch, could not find extension");
    }
    return completeCallSwitch(record.value, fresh, call.index, calling_side);
}

Error CallHandlers::completeCallSwitch(const ChannelPtr& record, const SegmentPtr& fresh, int call,
                                       bool calling_side) {
    model::CallModel& model = ctx_.model;
    const auto index = static_cast<std::size_t>(call);
    // The call as it was before this event: its detail records describe the leg that leaves.
    const KivoCall before = model.calls[index];
    const SegmentPtr old = calling_side ? before.CallingParty : before.CalledParty;
    const SegmentPtr other = calling_side ? before.CalledParty : before.CallingParty;

    old->Trying.clear();
    if (!other || !other->Channel)
        return Error::New(calling_side ? "(processUserEvent) CalledParty = null"
                                       : "(processUserEvent) CallingParty = null");

    {
        KivoCall& stored = model.calls[index];
        (calling_side ? stored.CallingParty : stored.CalledParty) = fresh;
        (calling_side ? stored.switch1 : stored.switch2) = nullptr;
        fresh->State = "Up";
        model.calls.Reindex(index);
    }

    const bool asterisk6 = ctx_.settings.flavour()->Asterisk6;
    if (asterisk6) {
        joinAsterisk6(record, fresh, old, other, call, calling_side);
    } else {
        (void)actions::actionCompleteCallSwitch(ctx_.commands, ctx_.updates, false, other, fresh);
    }

    // Recording follows the call onto the new leg.
    actions::actionMixMonitorStop(ctx_.commands, model::ChannelName(other->Channel));
    actions::actionMixMonitorStop(ctx_.commands, model::ChannelName(fresh->Channel));
    actions::actionMixMonitorStart(ctx_.commands, model::ChannelName(fresh->Channel),
                                   model.calls[index].mixmonitorFilename());

    Error cdr_err = cdr::PrintCDRData(model, cdr::LayoutOf(ctx_.settings), old, before, Now());

    if (fresh->stageCount == 0) fresh->stageCount = ++model.calls[index].stageCount;
    if (!asterisk6) (void)actions::actionHangupChannel(ctx_.commands, old);
    if (cdr_err) return CallSwitchFailed(cdr_err);
    return {};
}

namespace {

// When the old leg of an Asterisk 6 switch has to be hung up explicitly (W and O are the side's
// flags before the switch).
enum class ResetWhen {
    kEarlierSwitchNotWeb,  // W false and O true: an earlier switch left the side on a channel device
    kOnWebPhone,           // W true: the last switch moved the side to the browser phone
};

struct Ast6Row {
    bool (*applies)(const model::KivoSegment& old, const model::KivoSegment& fresh);
    ResetWhen reset;
    std::string_view reset_text;
    bool bridge_segment;  // bridge the new segment; otherwise the channel the event names
    bool web_after;       // W after the switch
};

bool Pair(const model::KivoSegment& old, const model::KivoSegment& fresh, std::string_view a,
          std::string_view b) {
    return old.Type == a && fresh.Type == b;
}

const std::array<Ast6Row, 7> kAst6Rows = {{
    {[](const auto& o, const auto& n) {
         return Pair(o, n, "WebPhone", "Phone") || Pair(o, n, "Phone", "WebPhone");
     },
     ResetWhen::kEarlierSwitchNotWeb, "(processUserEvent) WebModeSwitch: Reset", true, true},
    {[](const auto& o, const auto& n) {
         return Pair(o, n, "Mobile", "Phone") || Pair(o, n, "Phone", "Mobile");
     },
     ResetWhen::kOnWebPhone, "(processUserEvent) channelModeSwitch: Reset", false, false},
    {[](const auto& o, const auto& n) { return Pair(o, n, "WebPhone", "Mobile"); }, ResetWhen::kOnWebPhone,
     "(processUserEvent) (CallSwitch to Mobile) channelModeSwitch: Reset", false, false},
    {[](const auto& o, const auto& n) { return Pair(o, n, "Mobile", "WebPhone"); },
     ResetWhen::kEarlierSwitchNotWeb, "(processUserEvent) (CallSwitch to Webphone) WebModeSwitch: Reset",
     true, true},
    {[](const auto& o, const auto& n) { return !o.IsUp() && n.Type == "WebPhone"; },
     ResetWhen::kEarlierSwitchNotWeb, "(processUserEvent) (UnHold WebPhone) WebModeSwitch: Reset", true,
     true},
    {[](const auto& o, const auto& n) { return !o.IsUp() && n.Type == "Mobile"; }, ResetWhen::kOnWebPhone,
     "(processUserEvent)  (UnHold Mobile) channelModeSwitch: Reset", false, false},
    {[](const auto& o, const auto& n) { return !o.IsUp() && n.Type == "Phone"; }, ResetWhen::kOnWebPhone,
     "(processUserEvent)  (UnHold Phone) channelModeSwitch: Reset", false, false},
}};

}  // namespace

// Asterisk 6 cannot always take the old leg out of a bridge by itself: after a switch between the
// browser phone and a channel device the old leg is hung up explicitly ("Reset").
void CallHandlers::joinAsterisk6(const ChannelPtr& record, const SegmentPtr& fresh, const SegmentPtr& old,
                                 const SegmentPtr& other, int call, bool calling_side) {
    KivoCall& stored = ctx_.model.calls[static_cast<std::size_t>(call)];
    bool& web = calling_side ? stored.ast6WebOut : stored.ast6WebIn;
    bool& switched = calling_side ? stored.ast6WebOutOld : stored.ast6WebInOld;

    for (const Ast6Row& row : kAst6Rows) {
        if (!row.applies(*old, *fresh)) continue;
        bool reset = row.reset == ResetWhen::kOnWebPhone ? web : (!web && switched);
        if (reset) {
            if (ctx_.updates) ctx_.updates->SendDebugMessage(row.reset_text);
            (void)actions::actionHangupChannel(ctx_.commands, old);
        }
        if (row.bridge_segment) {
            (void)actions::actionCompleteCallSwitch(ctx_.commands, ctx_.updates, true, fresh, other);
        } else {
            (void)actions::actionCompleteCallSwitch(ctx_.commands, ctx_.updates, true, record, other);
        }
        web = row.web_after;
        break;
    }
    switched = true;
}

}  // namespace quodex::events
