/*
 * Builds, finds, updates and removes the legs of live calls from Asterisk channel records and
 * manager events. Segments sit in slots that are added only at the end, so the lowest matching
 * slot is the oldest match; a removed segment leaves its slot empty until compaction renumbers
 * them. A lookup by record first brings the name indexes up to date with renames, then takes
 * candidate slots by name hash and confirms them on the segment. New segments enter through
 * Append, and code that replaces a record of a listed segment calls Reindex afterwards, or later
 * lookups could miss it.
 */
#include "activecalls/model/segments.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/model/calls.hpp"
#include "activecalls/model/channels.hpp"
#include "activecalls/model/quick_dial.hpp"
#include "configs/users_config.hpp"

namespace quodex::model {
namespace {

TimePoint Now() {
    return std::chrono::system_clock::now();
}

// A key of a record that may be absent; absent records and non-text values read as "".
std::string_view Text(const ChannelPtr& ch, std::string_view key) {
    return ch ? ch->Get(key) : std::string_view();
}

bool Contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// The request id after a device marker; nullopt when text does not begin with the marker.
std::optional<std::string> AfterMarker(std::string_view text, std::string_view marker) {
    if (!text.starts_with(marker)) return std::nullopt;
    return std::string(text.substr(marker.size()));
}

// A whole decimal integer with an optional sign, as a caller-id number of a dialled trunk reads.
bool IsDecimalInteger(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        // std::from_chars takes a leading "-" but no "+", so the plus is cut off here; the check
        // after it keeps "+-5" from passing as -5.
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return false;
    }
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be consumed and fit a long long: "201" and "+201" pass, while "201a",
    // "", "+" and a 20-digit number do not.
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

std::string PhoneOrOut(std::string_view number, const configs::UsersConfig& users) {
    return users.IsExten(number) ? "Phone" : "Out";
}

bool IsUpState(const SegmentPtr& seg) {
    return seg && seg->State == "Up";
}

// The segment carried by the channel record of that name; the error of whichever lookup failed.
Found<SegmentPtr> SegmentOfChannel(const KivoSegments& segments, const Channels& channels,
                                   std::string_view name) {
    auto record = channels.FindChannel(name);
    if (!record.ok()) return {nullptr, -1, record.err};
    return segments.Find(record.value);
}

}  // namespace

namespace {

// 32 bits: every candidate is confirmed on the segment anyway.
std::uint32_t NameHash(std::string_view name) {
    const std::size_t h = std::hash<std::string_view>{}(name);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

// The slot a segment remembers counts only if that slot really holds this very object, so a
// segment that is not in the list yields kNone even when its remembered number is in use by
// another one.
std::uint32_t KivoSegments::SlotOf(const KivoSegment* s) const {
    if (!s) return kNone;
    const std::uint32_t slot = s->place.slot_;
    return slot < slots_.size() && slots_[slot].get() == s ? slot : kNone;
}

// Only adds entries and never takes old ones away. The slot must be filled. It is const, with
// mutable indexes, because const lookups may have to rebuild them through CheckNames.
void KivoSegments::Index(std::uint32_t slot) const {
    const KivoSegment& s = *slots_[slot];
    for (auto [ch, index] : {std::pair{&s.Channel, &by_channel_}, std::pair{&s.local1, &by_local1_},
                             std::pair{&s.local2, &by_local2_}}) {
        if (!*ch) continue;
        (*ch)->MarkNameWatched();
        index->AddOnce(NameHash((*ch)->Name()), slot);
    }
    // A missing Channel or local1 has no name to list, so the name indexes cannot lead to such a
    // segment; FindLocal2 reaches it through these sets instead.
    if (s.local2 && !s.Channel) local2_no_channel_.insert(slot);
    if (s.local2 && !s.local1) local2_no_local1_.insert(slot);
}

// Must run while the slot still holds its segment, since the hashes to erase are computed from the
// names the records carry at this moment.
void KivoSegments::Unindex(std::uint32_t slot) const {
    const KivoSegment& s = *slots_[slot];
    if (s.Channel) by_channel_.Erase(NameHash(s.Channel->Name()), slot);
    if (s.local1) by_local1_.Erase(NameHash(s.local1->Name()), slot);
    if (s.local2) by_local2_.Erase(NameHash(s.local2->Name()), slot);
    local2_no_channel_.erase(slot);
    local2_no_local1_.erase(slot);
}

void KivoSegments::Rebuild() const {
    by_channel_.clear();
    by_local1_.clear();
    by_local2_.clear();
    local2_no_channel_.clear();
    local2_no_local1_.clear();
    for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
        if (slots_[slot]) Index(slot);
    }
}

// Has to run before a name is looked up: after a rename the new name hashes to a bucket where the
// segment is not listed yet. When the epoch is unchanged this costs one comparison, so the lookups
// by record can call it each time.
void KivoSegments::CheckNames() const {
    const std::uint64_t epoch = Channel::NameEpoch();
    if (epoch == name_epoch_) return;
    name_epoch_ = epoch;
    Rebuild();
}

void KivoSegments::Reindex(const SegmentPtr& seg) {
    const std::uint32_t slot = SlotOf(seg.get());
    if (slot == kNone) return;
    // The entries under the replaced records' names stay behind, stale; the sets are exact.
    local2_no_channel_.erase(slot);
    local2_no_local1_.erase(slot);
    Index(slot);
    // The allowance of 32 keeps a short list from rebuilding on nearly every call: with 10 live
    // segments the 43rd call rebuilds, with none the 33rd.
    if (++reindexed_ > rank_.live() + 32) {
        reindexed_ = 0;
        Rebuild();
    }
}

SegmentPtr KivoSegments::Append(KivoSegment seg) {
    CheckNames();
    auto ptr = std::make_shared<KivoSegment>(std::move(seg));
    // The number handed out by rank_ must equal the index at which push_back places the segment,
    // so rank_ and slots_ have to grow together. The push may reallocate slots_, which ends the
    // life of iterators and of references taken from operator[].
    const std::uint32_t slot = rank_.Add();
    ptr->place.slot_ = slot;
    slots_.push_back(ptr);
    Index(slot);
    return ptr;
}

// Returns the lower of best and the first matching slot in the name's bucket. Passing one search's
// result as best to the next gives the oldest match over several indexes: a hit at slot 7 followed
// by one at slot 4 yields 4. A search starts from kNone, which therefore has to compare greater
// than every real slot. Hash collisions and stale entries fall to pred, emptied slots to the null
// check.
template <class Pred>
std::uint32_t KivoSegments::FirstOf(const NameIndex& index, std::string_view name, const Pred& pred,
                                    std::uint32_t best) const {
    index.ForEach(NameHash(name), [&](std::uint32_t slot) {
        if (slot < best && slots_[slot] && pred(*slots_[slot])) best = slot;
    });
    return best;
}

SegmentPtr KivoSegments::PtrOf(std::uint32_t slot) const {
    return slot == kNone ? nullptr : slots_[slot];
}

// Takes a live slot, never kNone. The position counts live segments only: with slots 0 to 3 and
// slot 1 empty, slot 3 is at position 2.
Found<SegmentPtr> KivoSegments::At(std::uint32_t slot) const {
    return {slots_[slot], static_cast<int>(rank_.Rank(slot)), {}};
}

Found<SegmentPtr> KivoSegments::FindSegment(const SegmentPtr& seg) const {
    if (!seg) return {nullptr, -1, Error::New("(Find) could not find any Segment with seg = nil")};
    if (const std::uint32_t slot = SlotOf(seg.get()); slot != kNone) return At(slot);
    return {nullptr, -1, Error::New("(FindSegment) could not find any Segment")};
}

// A null channel gives kNone without a search, so callers that use this as a test for an existing
// leg treat it as having none.
std::uint32_t KivoSegments::FirstWithChannel(const ChannelPtr& channel) const {
    if (!channel) return kNone;
    CheckNames();
    // Deep-equal records carry the same name, so the name's bucket holds every candidate.
    return FirstOf(
        by_channel_, channel->Name(),
        [&](const KivoSegment& s) { return s.Channel && DeepEqual(s.Channel, channel); }, kNone);
}

Found<SegmentPtr> KivoSegments::Find(const ChannelPtr& channel) const {
    if (!channel) return {nullptr, -1, Error::New("(Find) could not find any Segment with Channel = nil")};
    if (const std::uint32_t first = FirstWithChannel(channel); first != kNone) return At(first);
    return {nullptr, -1, Error::New("(Find) could not find any Segment with Channel = " + std::string(channel->Name()))};
}

// Both searches use the same test, so a candidate reached through one record's name may also be
// accepted for the other. With neither argument given nothing is searched and the result is the
// error.
Found<SegmentPtr> KivoSegments::ScanLocal1(const ChannelPtr& channel, const ChannelPtr& local1) const {
    CheckNames();
    auto matches = [&](const KivoSegment& s) {
        if (!s.local1 || s.local2) return false;
        return (channel && DeepEqual(s.Channel, channel)) || (local1 && DeepEqual(s.local1, local1));
    };
    std::uint32_t first = kNone;
    if (channel) first = FirstOf(by_channel_, channel->Name(), matches, first);
    if (local1) first = FirstOf(by_local1_, local1->Name(), matches, first);
    if (first != kNone) return At(first);
    return {nullptr, -1, Error::New("(Segments.FindLocal1) could not find any Local1 Segment")};
}

Found<SegmentPtr> KivoSegments::FindLocal1(const ChannelPtr& channel, const ChannelPtr& local1,
                                           const ChannelPtr& local2, const Channels& channels) const {
    ChannelPtr partner = local1;
    if (local2) {
        auto found = channels.FindLocal1(local2->Name());
        // A ";2" half without a known partner ends the search here, even when channel was given
        // and might have matched by itself.
        if (!found.ok()) return {nullptr, -1, found.err.Wrap("Segments.FindLocal1")};
        partner = found.value;
    }
    return ScanLocal1(channel, partner);
}

// Compares names only, unlike the deep comparison in FindLocal1, so a record whose other values
// have changed since still matches. One agreeing name is enough, and the oldest such segment wins.
Result<SegmentPtr> KivoSegments::FindLocal2(const ChannelPtr& channel, const ChannelPtr& local1,
                                            const ChannelPtr& local2) const {
    CheckNames();
    auto matches = [&](const KivoSegment& s) {
        if (!s.local2) return false;
        return (channel && ChannelName(s.Channel) == ChannelName(channel)) ||
               (local1 && ChannelName(s.local1) == ChannelName(local1)) ||
               (local2 && ChannelName(s.local2) == ChannelName(local2));
    };
    std::uint32_t first = kNone;
    // An absent record's name is "": segments missing that record match a nameless one.
    auto absent = [&](const std::unordered_set<std::uint32_t>& set) {
        for (std::uint32_t slot : set) {
            // The slot is read without a null check, which holds because Unindex and Reindex keep
            // these sets free of emptied slots.
            if (slot < first && matches(*slots_[slot])) first = slot;
        }
    };
    if (channel) {
        first = FirstOf(by_channel_, channel->Name(), matches, first);
        if (channel->Name().empty()) absent(local2_no_channel_);
    }
    if (local1) {
        first = FirstOf(by_local1_, local1->Name(), matches, first);
        if (local1->Name().empty()) absent(local2_no_local1_);
    }
    if (local2) first = FirstOf(by_local2_, local2->Name(), matches, first);
    if (first != kNone) return slots_[first];
    return Error::New("(FindLocal2) could not find any Local2 Segment");
}

// Does not look for an existing segment of channel; a caller that wants one leg per channel checks
// with Find beforehand.
Result<SegmentPtr> KivoSegments::CreateChannelSegment(const ChannelPtr& channel,
                                                      const configs::UsersConfig& users) {
    // Read in place: the record does not change here.
    const std::string_view clidnum = Text(channel, "clidnum");
    if (!users.IsExten(clidnum))
        return Error::New(
            fmt::format("(CreateChannelSegment) Not an Extension, channel = {} ", ChannelName(channel)));
    const std::string_view name = ChannelName(channel);
    const std::string_view clidname = Text(channel, "clidname");

    KivoSegment seg;
    seg.Extension = clidnum;
    bool mobile_channel = Contains(name, kMarkerMobilePhone);
    // The order of the tests decides. A mobile marker gives its id only if the channel name
    // carries that marker too; an IP phone marker wins over a mobile channel name; a web phone
    // marker counts only on a channel that is not mobile. The rest of the caller name after the
    // marker is the id, so a web phone marker followed by "42" gives ReqID "42".
    if (auto id = AfterMarker(clidname, kMarkerMobilePhone); id && mobile_channel) {
        seg.Type = "Mobile";
        seg.ReqID = *id;
    } else if (auto ip = AfterMarker(clidname, kMarkerIPPhone)) {
        seg.Type = "Phone";
        seg.ReqID = *ip;
    } else if (mobile_channel) {
        seg.Type = "Mobile";
    } else if (auto web = AfterMarker(clidname, kMarkerWebPhone)) {
        seg.Type = "WebPhone";
        seg.ReqID = *web;
    } else {
        seg.Type = "Phone";
    }
    // The ringing device of the user who asked for the call is shown as dialling out.
    const std::string_view state = Text(channel, "state");
    // Type alone cannot tell an IP phone that asked for the call, because an unmarked device is
    // "Phone" as well, so its marker is tested again.
    bool requester = seg.Type == "WebPhone" || clidname.starts_with(kMarkerIPPhone);
    seg.State = (state == "Ringing" && requester) ? "Dialing" : state;
    seg.Channel = channel;
    seg.ApplyAnswerTimeRule(Now());
    return Append(std::move(seg));
}

// Fills either the segment channel already has, in place, or a fresh one. The existing segment
// keeps its slot, its position and its local1 and local2. In that case the result holds both a
// segment and an error, so a failed result does not mean that nothing was changed.
Result<SegmentPtr> KivoSegments::CreateNewSegment(const ChannelPtr& channel,
                                                  const configs::UsersConfig& users) {
    const SegmentPtr old = PtrOf(FirstWithChannel(channel));
    KivoSegment fresh;
    KivoSegment& seg = old ? *old : fresh;

    seg.Extension = Text(channel, "clidnum");
    // A segment being filled again may still hold the id of an earlier pass, and not all branches
    // below set a new one.
    seg.ReqID.clear();
    if (!users.IsExten(seg.Extension)) {
        seg.Type = "Out";
    } else {
        std::string name(ChannelName(channel));
        std::string clidname(Text(channel, "clidname"));
        bool mobile_channel = Contains(name, kMarkerMobilePhone);
        // There is no branch for the IP phone marker here, unlike in CreateChannelSegment: such a
        // caller ends as "Phone" without a ReqID unless its channel is mobile.
        if (auto id = AfterMarker(clidname, kMarkerMobilePhone); id && mobile_channel) {
            seg.Type = "Mobile";
            seg.ReqID = *id;
        } else if (mobile_channel) {
            seg.Type = "Mobile";
        } else if (auto web = AfterMarker(clidname, kMarkerWebPhone)) {
            seg.Type = "WebPhone";
            seg.ReqID = *web;
        } else {
            seg.Type = "Phone";
        }
    }
    seg.State = Text(channel, "state");
    seg.Channel = channel;
    seg.ApplyAnswerTimeRule(Now());

    // Callers tell an existing leg by this error; the segment comes with it.
    if (old) {
        // The record now held may be another object than the deep-equal one it replaced, so the
        // segment is listed again under it.
        Reindex(old);
        return {old, Error::New("(CreateNewSegment)Old Segment")};
    }
    return Append(std::move(fresh));
}

Result<SegmentPtr> KivoSegments::CreateNewSegmentLocal1(const ChannelPtr& local1, const ChannelPtr& channel,
                                                        const configs::UsersConfig& users) {
    if (FirstWithChannel(channel) != kNone)
        return Error::New(
            fmt::format("(CreateNewSegmentLocal1) Segment is old, channel = {} ", ChannelName(channel)));
    KivoSegment seg;
    seg.Extension = Text(channel, "clidnum");
    seg.Type = PhoneOrOut(seg.Extension, users);
    seg.State = Text(channel, "state");
    seg.Channel = channel;
    seg.local1 = local1;
    seg.startTime = Now();
    // Deliberately no answer-time rule here: an originate's leg counts as unanswered at first.
    seg.answerTime = kNotAnswered;
    return Append(std::move(seg));
}

Result<SegmentPtr> KivoSegments::CreateNewSegmentLocal2(const ChannelPtr& local2, const ChannelPtr& channel,
                                                        const Channels& channels,
                                                        const configs::UsersConfig& users) {
    if (FirstWithChannel(channel) != kNone)
        return Error::New(
            fmt::format("(CreateNewSegmentLocal2) Segment is old, channel = {} ", ChannelName(channel)));
    // The "Channel" value of the ";2" half is the name by which its partner is looked up. Without
    // a partner no segment is made, since the caller's identity is read from that record.
    auto partner = channels.FindLocal1(Text(local2, "Channel"));
    if (!partner.ok()) return Error::New(fmt::format("(CreateNewSegmentLocal2) {} ", partner.err.text()));
    const ChannelPtr& local1 = partner.value;

    KivoSegment seg;
    seg.Extension = Text(channel, "clidnum");
    seg.Type = "Out";
    std::string clidname(local1->Get(Key::clidname));
    std::string n(local1->Get(Key::clidnum));
    std::string name1(local1->Name());

    // The first marker that matches decides; it applies only for an extension.
    std::optional<std::pair<std::string, std::string>> marked;  // Type, ReqID
    if (auto m = AfterMarker(clidname, kMarkerMobilePhone)) {
        marked.emplace("Mobile", *m);
    } else if (auto w = AfterMarker(clidname, kMarkerWebPhone)) {
        marked.emplace("WebPhone", *w);
    } else if (auto ip = AfterMarker(clidname, kMarkerIPPhone)) {
        marked.emplace("Phone", *ip);
    } else if (name1.starts_with("Local/FMPR-") || name1.starts_with("Local/FMGL-")) {
        marked.emplace("Phone", local1->Get("ReqID"));  // a follow-me leg carries the call's id
    }
    // The number tested is the partner's, not that of channel. If the partner has a web phone
    // marker with "42" and the extension "201", the segment becomes "WebPhone" 201 with ReqID
    // "42"; if 201 were no extension, it would stay "Out" with the number of channel.
    if (marked && users.IsExten(n)) {
        seg.Extension = n;
        seg.Type = marked->first;
        seg.ReqID = marked->second;
    }

    // A leg with a request id shows "Dialing" whatever the channel reports. A marker with nothing
    // after it sets the Type but leaves ReqID empty, so the channel's state is used.
    seg.State = seg.ReqID.empty() ? Text(channel, "state") : "Dialing";
    seg.Channel = channel;
    seg.local1 = local1;
    seg.local2 = local2;
    seg.ApplyAnswerTimeRule(Now());
    return Append(std::move(seg));
}

Result<SegmentPtr> KivoSegments::CreateNewSegmentQuickDial(const SegmentPtr& seg,
                                                           const KivoQuickDials& quick_dials) {
    // An empty segment that stands in for a null seg; inside this function it hides the class
    // constant kNone, the slot number.
    static const KivoSegment kNone;
    const KivoSegment& s = seg ? *seg : kNone;
    // One segment that holds this local1 without a local2 is enough to refuse, and seg itself
    // counts if it is in the list in that form. This keeps a repeated event from adding a second
    // placeholder.
    if (ScanLocal1(nullptr, s.local1).ok())
        return Error::New(fmt::format("(CreateNewSegmentQuickDial) Segment is old, ReqID = {} ", s.ReqID));
    auto request = quick_dials.Find(s.ReqID, s.Extension);
    if (!request.ok()) return request.err.Wrap("CreateNewSegmentQuickDial");

    KivoSegment placeholder;
    placeholder.Extension = request.value.DialString;
    placeholder.Type = "QuickDial";
    placeholder.ReqID = s.ReqID;
    placeholder.State = "Down";
    // Having a local1 but no local2 is what lets UpdateSegmentLocal1 find the placeholder once the
    // real channel is dialled.
    placeholder.local1 = s.local1;
    placeholder.startTime = Now();
    placeholder.answerTime = kNotAnswered;
    return Append(std::move(placeholder));
}

// The segment has no channel records, so lookups by record do not find it; the returned pointer is
// the handle for FindSegment and DeleteSegment. Both times come from one clock reading and are
// therefore equal.
SegmentPtr KivoSegments::CreateExtenSegment(std::string_view exten) {
    KivoSegment seg;
    seg.Extension = std::string(exten);
    seg.Type = "Application";
    seg.State = "Up";
    TimePoint now = Now();
    seg.startTime = now;
    seg.answerTime = now;
    return Append(std::move(seg));
}

Result<SegmentPtr> KivoSegments::UpdateSegmentLocal1(const ChannelPtr& local1, const ChannelPtr& channel,
                                                     const configs::UsersConfig& users) {
    if (const std::uint32_t old = FirstWithChannel(channel); old != kNone)
        return Error::New(fmt::format("(UpdateSegmentLocal1) Segment is old, ReqID = {}, channel = {} ",
                                      slots_[old]->ReqID, ChannelName(channel)));
    auto waiting = ScanLocal1(nullptr, local1);
    if (!waiting.ok()) return Error::New(fmt::format("(UpdateSegmentLocal1)  {}", waiting.err.text()));
    KivoSegment& seg = *waiting.value;
    // Judged by the extension the segment already has, which stays as it is; the number of channel
    // is not read. For a quick-dial placeholder this replaces "QuickDial", so UpdateSegmentState
    // stops skipping the caller's state changes.
    seg.Type = PhoneOrOut(seg.Extension, users);
    seg.State = Text(channel, "state");
    seg.Channel = channel;
    seg.ApplyAnswerTimeRule(Now());
    Reindex(waiting.value);
    return waiting.value;
}

Error KivoSegments::UpdateCalledPartyChannel(const SegmentPtr& seg, const ChannelPtr& channel,
                                             const KivoCalls& calls, const configs::UsersConfig& users) {
    const KivoCall* call = calls.FindEntry(seg);
    // FindEntry reports a miss only as null, so the lookup is repeated with Find to get the error
    // text.
    if (!call) return calls.Find(seg).err.Wrap("UpdateCalledPartyChannel");
    const SegmentPtr& called = call->CalledParty;
    if (!called) return {};
    const std::string_view clidnum = Text(channel, "clidnum");
    // This number only decides the Type; the called party's Extension is not altered. A caller
    // number such as "201" is used directly, while an empty or textual one falls back to the
    // stored extension.
    std::string ext = IsDecimalInteger(clidnum) ? std::string(clidnum) : called->Extension.str();
    called->Channel = channel;
    called->Type = PhoneOrOut(ext, users);
    called->State = Text(channel, "state");
    Reindex(called);
    return {};
}

Error KivoSegments::UpdateSegmentState(const ami::AmiStruct& m, const Channels& channels, KivoCalls& calls,
                                       const IncomingCallNotifier& notify) {
    auto record = channels.FindChannel(m.ChannelNameView());
    if (!record.ok()) return record.err.Wrap("UpdateSegmentState");
    const ChannelPtr& ch = record.value;

    // A Local half stands for the segment of its pair; a failed search just finds no call below.
    SegmentPtr seg;
    if (ch->IsLocal1()) {
        // The halves lead to different kinds of segment: a ";1" half to one that has a local2, a
        // ";2" half to one that has only a local1 so far.
        seg = FindLocal2(nullptr, ch, nullptr).value;
    } else if (ch->IsLocal2()) {
        seg = FindLocal1(nullptr, nullptr, ch, channels).value;
    } else {
        seg = PtrOf(FirstWithChannel(ch));
    }
    KivoCall* entry = calls.FindEntry(seg);
    // A segment that belongs to no call is left untouched, its State included, and this is no
    // error.
    if (!entry) return {};
    KivoCall& call = *entry;

    // During a quick dial the caller's own device is followed by the dial and originate handling.
    if (call.CallingParty == seg && call.CalledParty && call.CalledParty->Type == "QuickDial") return {};

    TimePoint now = Now();
    seg->State = ch->Get(Key::state);
    seg->RecordStateTimes(now);

    // Set once, at the first event after which both parties are "Up"; later events keep that time.
    // The new State must already be stored, as seg is one of the two parties compared.
    if (!call.answerTime && IsUpState(call.CallingParty) && IsUpState(call.CalledParty))
        call.answerTime = now;

    if (call.CalledParty == seg) NotifyCalledPartyRinging(call, notify);
    return {};
}

void NotifyCalledPartyRinging(KivoCall& call, const IncomingCallNotifier& notify) {
    const SegmentPtr& called = call.CalledParty;
    if (!called || called->State != "Ringing" || call.apnsSent) return;
    if (notify)
        notify(called->Extension.str(), call.CallingParty ? call.CallingParty->Extension.str() : std::string(), call.ID);
    // Set even when notify is empty, so a notifier supplied at a later ringing event does not send
    // for this call any more.
    call.apnsSent = true;
}

Error KivoSegments::processMeetmeJoin(const ami::AmiStruct& m, const Channels& channels) {
    auto seg = SegmentOfChannel(*this, channels, m.GetChannelName());
    if (!seg.ok()) return seg.err.Wrap("processMeetmeJoin");
    seg.value->MeetmeRoom = m.Get("Meetme");
    seg.value->MeetmeUserNum = m.Get("Usernum");
    return {};
}

Error KivoSegments::processMeetmeLeave(const ami::AmiStruct& m, const Channels& channels,
                                       const KivoCalls& calls, const SegmentHangup& hangup) {
    constexpr std::string_view kBridgePrefix = "Bridge/";
    std::string name = m.GetChannelName();
    bool bridge_leave = std::string_view(name).starts_with(kBridgePrefix);
    // The segment is listed under the plain channel name: "Bridge/SIP/201-01" is looked up as
    // "SIP/201-01". A leave reported this way clears the room below but never hangs up the owner.
    if (bridge_leave) name.erase(0, kBridgePrefix.size());

    auto found = SegmentOfChannel(*this, channels, name);
    if (!found.ok()) return found.err.Wrap("processMeetmeLeave");
    // found holds a shared pointer, so seg remains valid to the end even if the hang-up takes the
    // segment out of the list.
    KivoSegment& seg = *found.value;

    // The last participant leaving ends the room: its owner is hung up too. Counted before this
    // segment's room is cleared.
    if (!seg.MeetmeRoom.empty() && !bridge_leave && calls.ConferenceCount(seg.MeetmeRoom) < 2) {
        if (SegmentPtr admin = calls.ConferenceAdmin(seg.MeetmeRoom); admin && hangup) (void)hangup(admin);
    }
    seg.MeetmeRoom.clear();
    seg.MeetmeUserNum.clear();
    return {};
}

Error KivoSegments::DeleteSegment(const SegmentPtr& seg) {
    if (!seg) return Error::New("(Find) could not find any Segment with seg = nil");
    const std::uint32_t slot = SlotOf(seg.get());
    if (slot == kNone) return Error::New("(FindSegment) could not find any Segment");
    Remove(slot);
    return {};
}

Error KivoSegments::Delete(int position) {
    if (Error err = CheckDeleteIndex(position, size(), "Segments")) return err;
    // Positions count live segments, slots also the empty ones: with slot 1 of three empty,
    // position 1 is slot 2. The range check has to come first, as Select needs an existing
    // position.
    Remove(rank_.Select(static_cast<std::size_t>(position)));
    return {};
}

void KivoSegments::Remove(std::uint32_t slot) {
    // Entries under names that changed since they were listed stay behind: they lead to an
    // empty slot, which no lookup takes.
    Unindex(slot);
    SegmentPtr seg = std::move(slots_[slot]);
    // Others may still hold the removed segment; from here on SlotOf answers kNone for it.
    seg->place.slot_ = kNone;
    rank_.Remove(slot);
    if (!rank_.WantsCompaction()) return;
    // Compaction closes the gaps without changing the order: A, empty, B, empty, C in slots 0 to 4
    // become slots 0, 1 and 2. Positions stay the same but slot numbers change, so the segments'
    // places, rank_ and all indexes have to be renewed together. Slot numbers, iterators and
    // references into slots_ taken before a removal must not be used after it.
    std::vector<SegmentPtr> live;
    live.reserve(rank_.live());
    for (SegmentPtr& s : slots_) {
        if (!s) continue;
        s->place.slot_ = static_cast<std::uint32_t>(live.size());
        live.push_back(std::move(s));
    }
    slots_ = std::move(live);
    rank_.Reset(slots_.size());
    reindexed_ = 0;
    Rebuild();
}

}  // namespace quodex::model
