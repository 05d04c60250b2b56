#include "activecalls/events/reconcile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "activecalls/ami/ami_action.hpp"
#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/ami/command_queue.hpp"
#include "activecalls/events/handler_context.hpp"
#include "activecalls/model/call_model.hpp"
#include "configs/users_config.hpp"

namespace quodex::events {
// Named, not anonymous: a unity build puts this file beside other handlers of this namespace.
namespace reconcile_list {

// A Local pair's halves are followed this far through chained Local channels.
constexpr int kMaxLocalHops = 4;

// The first of the headers that m has; Asterisk 11 spells several of them differently.
std::string Either(const ami::AmiStruct& m, std::string_view newer, std::string_view older) {
    return m.IsDefined(newer) ? m.Get(newer) : m.Get(older);
}

bool IsLocal(std::string_view name) {
    return name.starts_with("Local/") && (name.ends_with(";1") || name.ends_with(";2"));
}

std::string OtherHalf(std::string name) {
    name.back() = name.back() == '1' ? '2' : '1';
    return name;
}

// Uniqueids are "<seconds>.<sequence>": the smaller one was created first.
std::pair<long long, long long> CreationOrder(std::string_view uniqueid) {
    long long sec = 0;
    long long seq = 0;
    auto dot = uniqueid.find('.');
    std::from_chars(uniqueid.data(), uniqueid.data() + std::min(dot, uniqueid.size()), sec);
    if (dot != std::string_view::npos)
        std::from_chars(uniqueid.data() + dot + 1, uniqueid.data() + uniqueid.size(), seq);
    return {sec, seq};
}

// Whether a record stands for a listed channel: the same name, and the same Uniqueid where both
// are known (a restarted exchange counts its channel names from the start again).
bool SameChannel(const model::Channel& record, const std::string& name, const std::string& uniqueid) {
    if (record.Get("Channel") != name) return false;
    std::string_view callid = record.Get("callid");
    return callid.empty() || uniqueid.empty() || callid == uniqueid;
}

}  // namespace reconcile_list

void Reconciler::Begin() {
    before_.assign(ctx_.model.CurrentChannels.begin(), ctx_.model.CurrentChannels.end());
    listed_.clear();
    pending_ = ctx_.commands.RunAMICommand(
        ami::AmiAction{{"Action", "CoreShowChannels"}, {"ActionID", std::string(kActionId)}});
}

bool Reconciler::Owns(const ami::AmiStruct& m) const {
    return m.View("ActionID") == kActionId;
}

Error Reconciler::processListMessage(const ami::AmiStruct& m, std::vector<ami::AmiStruct>& hangups) {
    if (!pending_) return {};  // the list of an attempt that was given up
    if (m.View("Response") == "Error") {
        pending_ = false;
        return Error::New(
            fmt::format("(Reconcile) the exchange refused CoreShowChannels: {}", m.Get("Message")));
    }
    std::string_view event = m.View("Event");
    if (event == "CoreShowChannel") listItem(m);
    if (event == "CoreShowChannelsComplete") complete(hangups);
    return {};
}

void Reconciler::listItem(const ami::AmiStruct& m) {
    Listed l;
    l.name = m.GetChannelName();
    if (l.name.empty()) return;
    l.uniqueid = reconcile_list::Either(m, "Uniqueid", "UniqueID");
    l.linkedid = m.Get("Linkedid");
    l.bridge_id = m.Get("BridgeId");
    l.bridged_channel = m.Get("BridgedChannel");
    const model::Channels& current = ctx_.model.CurrentChannels;
    bool known = std::any_of(current.begin(), current.end(), [&](const model::ChannelPtr& ch) {
        return reconcile_list::SameChannel(*ch, l.name, l.uniqueid);
    });
    if (!known) {
        // Created now rather than at the end of the list: an event of this channel may come
        // before the list ends, and it must find the channel.
        ami::AmiStruct fresh;
        fresh.Set("Channel", l.name);
        fresh.Set("Exten", reconcile_list::Either(m, "Exten", "Extension"));
        fresh.Set("CallerIDNum", reconcile_list::Either(m, "CallerIDNum", "CallerIDnum"));
        fresh.Set("CallerIDName", reconcile_list::Either(m, "CallerIDName", "CallerIDname"));
        fresh.Set("ChannelStateDesc", m.Get("ChannelStateDesc"));
        fresh.Set("Uniqueid", l.uniqueid);
        (void)channels_.processNewChannel(fresh);
        l.record = current[current.size() - 1];
        // Its recording names, as a Dial would have asked for them: asked later (by the next dial
        // event, which may come just before the channel's Hangup) the answer finds no channel.
        (void)channels_.askChannelVariables(fresh);
    }
    listed_.push_back(std::move(l));
}

void Reconciler::complete(std::vector<ami::AmiStruct>& hangups) {
    pending_ = false;
    settleMissing(hangups);
    buildCalls();
    before_.clear();
    listed_.clear();
}

void Reconciler::settleMissing(std::vector<ami::AmiStruct>& hangups) const {
    const model::Channels& current = ctx_.model.CurrentChannels;
    for (const model::ChannelPtr& ch : before_) {
        // Gone already (its Hangup came while the list was on its way), or still there.
        if (std::find(current.begin(), current.end(), ch) == current.end()) continue;
        std::string name(ch->Get("Channel"));
        bool alive = std::any_of(listed_.begin(), listed_.end(), [&](const Listed& l) {
            return reconcile_list::SameChannel(*ch, l.name, l.uniqueid);
        });
        if (alive) continue;
        ami::AmiStruct hangup;
        hangup.Set("Event", "Hangup");
        hangup.Set("Channel", name);
        hangup.Set("Uniqueid", ch->Get("callid"));
        hangup.Set("Cause", "0");
        hangup.Set("Cause-txt", "Unknown");
        hangups.push_back(std::move(hangup));
    }
}

const Reconciler::Listed* Reconciler::byName(const std::string& name) const {
    for (const Listed& l : listed_) {
        if (l.name == name) return &l;
    }
    return nullptr;
}

const Reconciler::Listed* Reconciler::bridgePartner(const Listed& l) const {
    if (!l.bridge_id.empty()) {
        const Listed* partner = nullptr;
        for (const Listed& other : listed_) {
            if (&other == &l || other.bridge_id != l.bridge_id) continue;
            if (partner) return nullptr;  // a bridge of three or more is no two-party call
            partner = &other;
        }
        return partner;
    }
    return l.bridged_channel.empty() ? nullptr : byName(l.bridged_channel);
}

const Reconciler::Listed* Reconciler::farEnd(const Listed& l) const {
    const Listed* partner = bridgePartner(l);
    for (int hop = 0;
         partner && reconcile_list::IsLocal(partner->name) && hop < reconcile_list::kMaxLocalHops; ++hop) {
        const Listed* other_half = byName(reconcile_list::OtherHalf(partner->name));
        partner = other_half ? bridgePartner(*other_half) : nullptr;
    }
    return partner && !reconcile_list::IsLocal(partner->name) && partner != &l ? partner : nullptr;
}

void Reconciler::buildCalls() {
    model::CallModel& mdl = ctx_.model;
    for (const Listed& a : listed_) {
        if (!a.record || !a.record->IsChannel() || mdl.segments.Find(a.record).ok()) continue;
        const Listed* b = farEnd(a);
        if (!b || !b->record || !b->record->IsChannel() || mdl.segments.Find(b->record).ok()) continue;
        // The channel the call began with is the caller: its Uniqueid is the call's Linkedid
        // (Asterisk 12 and later); failing that, the older channel.
        const bool a_root = a.uniqueid == a.linkedid;
        const bool b_root = b->uniqueid == b->linkedid;
        const bool a_calls = a_root != b_root ? a_root
                                              : reconcile_list::CreationOrder(a.uniqueid) <=
                                                    reconcile_list::CreationOrder(b->uniqueid);
        const model::ChannelPtr& calling_ch = a_calls ? a.record : b->record;
        const model::ChannelPtr& called_ch = a_calls ? b->record : a.record;
        auto calling = mdl.segments.CreateNewSegment(calling_ch, ctx_.users);
        auto called = mdl.segments.CreateNewSegment(called_ch, ctx_.users);
        if (calling.err || called.err || mdl.calls.CreateNewCall(calling.value, called.value)) continue;
        model::KivoCall& call = mdl.calls[mdl.calls.size() - 1];
        if (calling.value->State == "Up" && called.value->State == "Up")
            call.answerTime = std::chrono::system_clock::now();
    }
}

}  // namespace quodex::events
