/*
 * Models a small telephone exchange: channels, bridges, conference rooms and a dialplan whose
 * steps are reported as manager events through a sink. An action is checked and answered at once,
 * while the work that makes events is mostly scheduled for the timer thread. From there Enter
 * records a dialplan position, Run acts on it, Dial and Ring bring in the other phone, Answered
 * joins the two, and HangupCascade takes everything apart. All state is guarded by mu_, which the
 * public methods and the timer thread hold while they work; the private helpers expect it to be
 * held already.
 */
#include "pbx.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "answers.hpp"
#include "channel_list.hpp"
#include "config_answers.hpp"

namespace amisim {

namespace {

using events::ChannelSnapshot;

// Of the files kept in configs_, these two also decide which softphones exist: the first for IAX2
// devices, the second for other technologies.
constexpr const char* kIaxPeersFile = "iax_kivo_mobile.conf";
constexpr const char* kSipPeersFile = "sip_kivo_webphone.conf";

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast matters because tolower is undefined for negative char values other than EOF.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Tech(const std::string& device) {
    // "SIP/201" gives "SIP"; without a slash the whole text is returned, so "Local" stays "Local".
    return device.substr(0, device.find('/'));
}

std::string Resource(const std::string& device) {
    auto slash = device.find('/');
    return slash == std::string::npos ? std::string() : device.substr(slash + 1);
}

// "Name <num>" as Asterisk's callerid parser reads it; a bare value is a number when it is one.
std::pair<std::string, std::string> ParseCallerId(const std::string& text) {
    // The result is number first, then name. '"Bob" <201>' loses its trailing space and then its
    // quotes, and comes back as 201 and Bob.
    auto lt = text.find('<');
    auto gt = text.find('>', lt == std::string::npos ? 0 : lt);
    if (lt != std::string::npos && gt != std::string::npos) {
        std::string name = text.substr(0, lt);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        return {text.substr(lt + 1, gt - lt - 1), name};
    }
    // Without angle brackets, "201" is a number with no name, "Bob" a name with no number, and
    // empty text gives two empty parts.
    bool number = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '*' || c == '#';
    });
    return number ? std::pair{text, std::string()} : std::pair{std::string(), text};
}

// Also accepts the dialling characters +, * and #, so "+4420" counts; empty text does not.
bool IsDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '*' || c == '#';
    });
}

// The Originate Reason for a leg that ended before it answered.
int ReasonFor(int cause) {
    // The inputs are Q.931 causes: 17 (user busy) becomes Reason 5, 19 (no answer from the user)
    // becomes 3, and everything else 1.
    if (cause == 17) return 5;
    if (cause == 19) return 3;
    return 1;
}

std::string DialStatusFor(int cause) {
    return cause == 17 ? "BUSY" : cause == 34 ? "CONGESTION" : "NOANSWER";
}

}  // namespace

// What an Originate asked for, kept on its channel until the channel answers or ends, because its
// OriginateResponse is sent only then. requested keeps the channel text as given, with any "/n".
struct Pbx::Originate {
    std::string action_id, requested, exten, context, cid_num, cid_name;
};

// Channels refer to one another by name and are looked up again through Get, so a link to a
// channel that has gone yields null instead of a dangling pointer.
struct Pbx::Chan {
    ChannelSnapshot s;
    std::uint64_t serial = 0;  // timers name channels by name and serial, so a reused name is not confused
    std::string device;        // "SIP/201"; "Local" for a Local half
    std::string local_peer;    // the other half of a Local pair
    std::string bridge;
    // Set together with the callee's dialed_by when a dial starts, and cleared when that dial is
    // answered or either side hangs up.
    std::string dialing;    // the callee this channel's Dial rings
    std::string dialed_by;  // the channel whose Dial rings this one
    // True only between Ring and the answer or hangup. The timers test it, so whichever outcome
    // comes first wins.
    bool ringing = false;
    bool dial_app = false;  // bridged by its own Dial: Asterisk 11 ends that Dial when the bridge ends
    std::optional<Originate> originate;  // an Originate waiting for this channel to answer
    std::string location;                // "Context/exten" of the dialplan it runs
    bool held = false;
    // Empty when the channel is in no conference; usernum and joined have meaning only while it is
    // set.
    std::string room;
    int usernum = 0;
    std::chrono::steady_clock::time_point joined;
    std::map<std::string, std::string> vars;
    std::vector<std::string> dtmf;
    std::string mixmonitor;
    std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
};

// Joins exactly two channels, whose bridge fields both hold this id.
struct Pbx::Bridge {
    std::string id, first, second;  // as Asterisk 11 names them in Channel1 and Channel2
};

Pbx::Pbx(PbxOptions options, Sink sink)
    : options_(std::move(options)),
      sink_(std::move(sink)),
      epoch_(std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count()),
      confbridge_(epoch_) {
    // Started last, since the thread uses the timers and the lock at once.
    timer_ = std::thread([this] { TimerLoop(); });
}

Pbx::~Pbx() {
    {
        std::lock_guard lock(mu_);
        // Timers still waiting are never run, because the loop tests this flag before taking the
        // next one.
        stopping_ = true;
    }
    timer_cv_.notify_all();
    timer_.join();
}

void Pbx::TimerLoop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        // With nothing scheduled there is no time to wait for, so the thread sleeps until Schedule
        // or the destructor wakes it, then starts over.
        if (timers_.empty()) {
            timer_cv_.wait(lock);
            continue;
        }
        auto due = timers_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            // Schedule may wake this early with a timer that is due sooner, so the loop goes back
            // and looks at the first entry again.
            timer_cv_.wait_until(lock, due);
            continue;
        }
        // Taken out of the container before it runs, because the function may itself schedule
        // timers. It runs with mu_ held, so it calls the private helpers and not the locking
        // public methods.
        auto fn = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        fn();
        changed_.notify_all();
    }
}

// The caller holds mu_. A delay of zero still means later: the timer thread cannot run the
// function until the caller releases the lock, which is how an action's answer goes out before its
// events.
void Pbx::Schedule(std::chrono::milliseconds after, std::function<void()> fn) {
    timers_.emplace(std::chrono::steady_clock::now() + after, std::move(fn));
    timer_cv_.notify_all();
}

void Pbx::Emit(std::string text) {
    // The sink is called with mu_ held, so it must not call back into a method that locks. Empty
    // text is dropped.
    if (!text.empty() && sink_) sink_(text);
}

// Returns null for an unknown name and for an empty one, so callers can pass an unset link without
// testing it first.
Pbx::Chan* Pbx::Get(const std::string& name) {
    auto it = channels_.find(name);
    return it == channels_.end() ? nullptr : it->second.get();
}

const Pbx::Chan* Pbx::Get(const std::string& name) const {
    auto it = channels_.find(name);
    return it == channels_.end() ? nullptr : it->second.get();
}

const PbxUser* Pbx::UserByExtension(const std::string& exten) const {
    for (const auto& u : options_.users) {
        if (u.extension == exten) return &u;
    }
    return nullptr;
}

const PbxUser* Pbx::UserOf(const std::string& device) const {
    for (const auto& u : options_.users) {
        if (u.phone == device) return &u;
        for (const auto& d : u.web_phones)
            if (d == device) return &u;
        for (const auto& d : u.app_peers)
            if (d == device) return &u;
    }
    // A provisioned softphone belongs to the user its callerid names: "Name<201>".
    for (const char* file : {kIaxPeersFile, kSipPeersFile}) {
        auto f = configs_.find(file);
        if (f == configs_.end()) continue;
        auto cat = f->second.find(Resource(device));
        if (cat == f->second.end()) continue;
        if ((Tech(device) == "IAX2") != (std::string(file) == kIaxPeersFile)) continue;
        for (const auto& [var, value] : cat->second) {
            // The first callerid line decides, and the result is null when its number is no user's
            // extension.
            if (var == "callerid") return UserByExtension(ParseCallerId(value).first);
        }
    }
    return nullptr;
}

bool Pbx::Reachable(const std::string& device) const {
    // Without this test an empty device would match a trunk that is not set.
    if (device.empty()) return false;
    if (device == options_.trunk) return true;
    if (UserOf(device)) return true;
    auto file = configs_.find(Tech(device) == "IAX2" ? kIaxPeersFile : kSipPeersFile);
    return file != configs_.end() && file->second.count(Resource(device)) > 0;
}

Outcome Pbx::OutcomeFor(const std::string& device, const std::string& number) const {
    if (!number.empty()) {
        auto it = options_.outcomes.find(number);
        // An outcome listed for a dialled number applies only to calls over the trunk. Otherwise
        // the device's own entry is used, and after that the default.
        if (it != options_.outcomes.end() && device == options_.trunk) return it->second;
    }
    auto it = options_.outcomes.find(device);
    return it == options_.outcomes.end() ? options_.default_outcome : it->second;
}

std::string Pbx::Route(const std::string& number) const {
    // Users come before the trunk, so an internal extension is not sent outside. A user without
    // any device gives an empty route and does not fall through to the trunk.
    if (const auto* user = UserByExtension(number)) {
        if (!user->phone.empty()) return user->phone;
        if (!user->web_phones.empty()) return user->web_phones.front();
        if (!user->app_peers.empty()) return user->app_peers.front();
        return {};
    }
    return IsDigits(number) ? options_.trunk : std::string();
}

Pbx::Chan& Pbx::NewChannel(const std::string& device, const std::string& context, const std::string& exten,
                           int state, const std::string& linkedid) {
    std::string name;
    if (Tech(device) == "IAX2") {
        // chan_iax2 names a channel by its call number, not by a counter of its own.
        iax_callno_ = iax_callno_ % 32000 + 1;
        // The call number runs from 1 to 32000 and then starts again, so the suffix goes from 1001
        // to 33000 and a name can come back.
        name = device + "-" + std::to_string(1000 + iax_callno_);
    } else {
        char suffix[16];
        // The counter is written as eight hexadecimal digits, for example "SIP/201-0000000a" for
        // the value 10.
        std::snprintf(suffix, sizeof suffix, "-%08x", channel_counter_++);
        name = device + suffix;
    }
    auto c = std::make_unique<Chan>();
    c->serial = next_serial_++;
    c->device = device;
    c->s.name = name;
    c->s.state = state;
    c->s.context = context;
    c->s.exten = exten;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // Seconds, a dot and a running counter. The time is never earlier than the exchange's start,
    // even if the clock is set back, and the counter separates channels made in the same second.
    c->s.uniqueid = std::to_string(std::max<long long>(now, epoch_)) + "." + std::to_string(unique_counter_++);
    // A channel that starts a call is its own linkedid; a dialled one is given its caller's, which
    // ties the channels of one call together.
    c->s.linkedid = linkedid.empty() ? c->s.uniqueid : linkedid;
    auto vars = options_.device_variables.find(device);
    if (vars != options_.device_variables.end()) c->vars = vars->second;
    // The reference stays good after the move, since only the owning pointer goes into the map and
    // the channel itself does not move.
    auto& ref = *c;
    channels_[name] = std::move(c);
    return ref;
}

std::pair<Pbx::Chan*, Pbx::Chan*> Pbx::NewLocalPair(const std::string& exten, const std::string& context) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%08x", channel_counter_++);
    // Both halves share this base and one counter value, as in
    // "Local/201@from-internal-00000002;1" and the same name ending in ";2".
    std::string base = "Local/" + exten + "@" + context + suffix;
    Chan* halves[2];
    std::string linkedid;
    for (int i = 0; i < 2; ++i) {
        auto c = std::make_unique<Chan>();
        c->serial = next_serial_++;
        c->device = "Local";
        c->s.name = base + (i == 0 ? ";1" : ";2");
        // The first half starts down and waits to be answered; the second starts in state 4
        // because it is the one that runs the dialplan.
        c->s.state = i == 0 ? 0 : 4;
        c->s.context = context;
        c->s.exten = exten;
        c->s.uniqueid = std::to_string(epoch_) + "." + std::to_string(unique_counter_++);
        // The first half's uniqueid becomes the linkedid of both.
        if (linkedid.empty()) linkedid = c->s.uniqueid;
        c->s.linkedid = linkedid;
        halves[i] = c.get();
        channels_[c->s.name] = std::move(c);
    }
    halves[0]->local_peer = halves[1]->s.name;
    halves[1]->local_peer = halves[0]->s.name;
    return {halves[0], halves[1]};
}

void Pbx::SetState(Chan& c, int state) {
    // Setting the state a channel already has reports nothing, so callers may set it without
    // checking. The numbers are Asterisk's: 0 down, 4 ring, 5 ringing, 6 up.
    if (c.s.state == state) return;
    c.s.state = state;
    Emit(events::Newstate(options_.dialect, c.s));
}

bool Pbx::Handle(std::string_view action, const std::vector<Header>& headers, const std::string& id,
                 const std::function<void(const std::string&)>& reply) {
    std::lock_guard lock(mu_);
    std::string answer;
    if (action == "originate") {
        answer = AnswerOriginate(headers, id);
    } else if (action == "redirect") {
        answer = AnswerRedirect(headers, id);
    } else if (action == "bridge") {
        answer = AnswerBridge(headers, id);
    } else if (action == "hangup") {
        answer = AnswerHangup(headers, id);
    } else if (action == "playdtmf") {
        answer = AnswerPlayDtmf(headers, id);
    } else if (action == "setvar") {
        Chan* c = Get(FindHeader(headers, "Channel"));
        auto variable = FindHeader(headers, "Variable");
        // False tells the caller that the exchange did not handle the action and that reply was
        // not called. Here that covers a Setvar naming no live channel.
        if (!c || variable.empty()) return false;
        c->vars[variable] = FindHeader(headers, "Value");
        answer = answers::Response("Success", id, answers::SuccessMessage("setvar"));
    } else if (action == "getvar") {
        const Chan* c = Get(FindHeader(headers, "Channel"));
        auto variable = FindHeader(headers, "Variable");
        if (!c || variable.empty()) return false;
        auto it = c->vars.find(variable);
        if (it == c->vars.end()) return false;
        answer = answers::Getvar(id, variable, it->second);
    } else if (action == "command") {
        auto out = AnswerCommand(FindHeader(headers, "Command"), id);
        if (!out) return false;
        answer = *out;
    } else if (action == "updateconfig" || action == "createconfig" || action == "getconfig") {
        answer = config::Answer(configs_, std::string(action), headers, id);
    } else if (action == "coreshowchannels") {
        answer = ListChannels(id);
    } else {
        return false;
    }
    // Runs with mu_ still held, so events scheduled by the action cannot start before the answer
    // has been handed over; reply must not call a locking method of the exchange.
    reply(answer);
    changed_.notify_all();
    return true;
}

// ---- Originate ----

std::string Pbx::AnswerOriginate(const std::vector<Header>& headers, const std::string& id) {
    auto requested = FindHeader(headers, "Channel");
    if (requested.empty()) return answers::Response("Error", id, "Channel not specified");
    Originate o;
    o.action_id = id;
    o.requested = requested;
    o.exten = FindHeader(headers, "Exten");
    o.context = FindHeader(headers, "Context");
    std::tie(o.cid_num, o.cid_name) = ParseCallerId(FindHeader(headers, "Callerid"));
    std::vector<std::pair<std::string, std::string>> variables;
    for (const auto& [name, value] : headers) {
        if (!EqualsNoCase(name, "Variable")) continue;
        std::string_view rest = value;
        // A header may carry several settings: "A=1,B=2" gives two. An item without an equals sign
        // is skipped, and only its first one separates, so a value may contain more.
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto item = rest.substr(0, comma);
            auto eq = item.find('=');
            if (eq != std::string_view::npos)
                variables.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }

    // "/n" asks a Local channel not to optimise itself away; for a device it is dropped.
    std::string target = requested;
    bool no_optimization = false;
    // "SIP/201/n" is dialled as "SIP/201", but o.requested keeps the original text for the
    // response.
    if (target.size() > 2 && target.compare(target.size() - 2, 2, "/n") == 0) {
        target.resize(target.size() - 2);
        no_optimization = true;
    }
    auto answer = answers::Response("Success", id, answers::SuccessMessage("originate"));
    // The events go out after the answer: the rest runs from the timer thread.
    Schedule(std::chrono::milliseconds(0), [this, o, target, no_optimization, variables] {
        const auto d = options_.dialect;
        if (Tech(target) == "Local") {
            auto at = Resource(target);
            // "201@from-internal" splits into extension and context; without an @ the context is
            // "default".
            auto sep = at.find('@');
            std::string exten = at.substr(0, sep);
            std::string context = sep == std::string::npos ? "default" : at.substr(sep + 1);
            auto [one, two] = NewLocalPair(exten, context);
            for (auto* half : {one, two}) {
                for (const auto& [k, v] : variables) half->vars[k] = v;
            }
            Emit(events::Newchannel(d, one->s));
            Emit(events::Newchannel(d, two->s));
            // Set only after both Newchannel events, which therefore show no caller id; the
            // NewCallerid that follows brings it.
            one->s.cid_num = two->s.cid_num = o.cid_num;
            one->s.cid_name = two->s.cid_name = o.cid_name;
            Emit(events::NewCallerid(d, one->s));
            if (d == Dialect::kAsterisk13) Emit(events::NewCallerid(d, two->s));
            // The Originate waits on the first half while the second dials. When the dialled phone
            // answers, Answered finds this half through local_peer and continues it.
            one->originate = o;
            Emit(events::LocalBridge(d, one->s, two->s, !no_optimization));
            Emit(events::DialBegin(d, nullptr, one->s, at));
            Enter(*two, exten, context);
            // Comes last because Run may hang up at once and erase both halves, after which one
            // and two must not be used.
            Run(*two);
            return;
        }
        const PbxUser* user = UserOf(target);
        if (!Reachable(target) || OutcomeFor(target, "") == Outcome::kUnavailable) {
            // No channel was made, so the failure is reported without any channel events, with
            // Reason 0 and "<null>" in place of a uniqueid.
            Emit(events::OriginateResponse(
                {o.action_id, false, o.requested, o.context, o.exten, 0, "<null>", o.cid_num, o.cid_name}));
            return;
        }
        Chan& c = NewChannel(target, o.context, "s", 0, "");
        for (const auto& [k, v] : variables) c.vars[k] = v;
        // In this dialect the Newchannel event shows the phone's own identity, which the
        // Originate's caller id replaces straight afterwards.
        if (d == Dialect::kAsterisk11 && user) {
            c.s.cid_num = user->extension;
            c.s.cid_name = user->name;
        }
        Emit(events::Newchannel(d, c.s));
        c.s.cid_num = o.cid_num;
        c.s.cid_name = o.cid_name;
        Emit(events::NewCallerid(d, c.s));
        c.originate = o;
        Emit(events::DialBegin(d, nullptr, c.s, Resource(target)));
        // The empty number means that only the outcome set for the device applies. No channel
        // dials this one, so its answer goes to the Originate.
        Ring(c, "");
    });
    return answer;
}

void Pbx::OriginateAnswered(Chan& c) {
    // Copied and then cleared before going on, so that a later hangup of this channel does not
    // send a second, failing OriginateResponse.
    Originate o = *c.originate;
    c.originate.reset();
    Enter(c, o.exten, o.context);
    Emit(events::OriginateResponse(
        {o.action_id, true, c.s.name, o.context, o.exten, 4, c.s.uniqueid, o.cid_num, o.cid_name}));
    // The response is already out, because Run may end the channel and c must not be touched after
    // it.
    Run(c);
}

// ---- Ringing, answering, dialling ----

void Pbx::Ring(Chan& callee, const std::string& number) {
    // Set before any timer is made, since each timer acts only on a channel that is still ringing.
    callee.ringing = true;
    SetState(callee, 5);
    if (Chan* caller = Get(callee.dialed_by)) {
        // The ringing shows through a Local pair on the half that waits for it.
        if (Chan* one = Get(caller->local_peer); one && one->s.state < 5) SetState(*one, 5);
    }
    // The timers keep the name and serial instead of a reference, because the channel may be gone,
    // or its name in use again, when they fire.
    auto name = callee.s.name;
    auto serial = callee.serial;
    switch (OutcomeFor(callee.device, number)) {
        case Outcome::kAnswer:
            Schedule(options_.answer_after, [this, name, serial] { Answered(name, serial); });
            break;
        // Both outcomes end the ringing with cause 17 after the same delay that an answer would
        // take.
        case Outcome::kBusy:
        case Outcome::kUnavailable:
            Schedule(options_.answer_after, [this, name, serial] {
                Chan* c = Get(name);
                if (c && c->serial == serial && c->ringing) HangupCascade(name, 17);
            });
            break;
        case Outcome::kNoAnswer:
            Schedule(options_.no_answer_after, [this, name, serial] {
                Chan* c = Get(name);
                if (c && c->serial == serial && c->ringing) HangupCascade(name, 19);
            });
            break;
        // No timer is set, so the phone rings until it is answered through Answer or one side
        // hangs up.
        case Outcome::kRing:
            break;
    }
}

void Pbx::Answered(const std::string& name, std::uint64_t serial) {
    Chan* c = Get(name);
    // A timer that fires late stops here: the channel has gone, its name belongs to a newer
    // channel, or it has already been answered.
    if (!c || c->serial != serial || !c->ringing) return;
    const auto d = options_.dialect;
    c->ringing = false;
    SetState(*c, 6);
    if (Chan* caller = Get(c->dialed_by)) {
        // Asterisk 11 reports the end of this Dial only when the bridge it makes ends.
        if (d == Dialect::kAsterisk13) Emit(events::DialEnd(d, &caller->s, c->s, "ANSWER"));
        // Both ends of the dial link are cleared, so a later hangup of either side is not taken
        // for an unanswered dial.
        caller->dialing.clear();
        c->dialed_by.clear();
        SetState(*caller, 6);
        // The callee enters the new bridge ahead of the caller.
        CreateBridge(*caller, *c, true);
        caller->dial_app = true;
        // When the caller is one half of a Local pair, the other half is now up too, and an
        // Originate waiting on it can go on.
        if (Chan* one = Get(caller->local_peer)) {
            SetState(*one, 6);
            if (one->originate) OriginateAnswered(*one);
        }
        return;
    }
    // A phone rung directly by an Originate has no caller to join, so it continues into the
    // dialplan.
    if (c->originate) {
        Emit(events::DialEnd(d, nullptr, c->s, "ANSWER"));
        OriginateAnswered(*c);
    }
}

void Pbx::Dial(Chan& caller, const std::string& number) {
    const auto d = options_.dialect;
    auto device = Route(number);
    if (!Reachable(device) || OutcomeFor(device, number) == Outcome::kUnavailable) {
        // Cause 34 shows as CONGESTION. The caller may have been erased by this call, hence the
        // immediate return.
        HangupCascade(caller.s.name, 34);
        return;
    }
    bool trunk = device == options_.trunk;
    // For a trunk "SIP/line" and the number 5551234 the dial string is "line/5551234"; for the
    // phone "SIP/201" it is "201".
    std::string dialstring = trunk ? Resource(device) + "/" + number : Resource(device);
    // The callee takes the caller's linkedid, which marks the two as parts of one call.
    Chan& callee = NewChannel(device, trunk ? "from-trunk" : "default", "s", 0, caller.s.linkedid);
    if (d == Dialect::kAsterisk11 && !trunk) {
        if (const PbxUser* u = UserOf(device)) {
            callee.s.cid_num = u->extension;
            callee.s.cid_name = u->name;
        }
    }
    callee.s.connected_num = caller.s.cid_num;
    callee.s.connected_name = caller.s.cid_name;
    Emit(events::Newchannel(d, callee.s));
    if (d == Dialect::kAsterisk13) {
        // Dial() gives its new channel the caller's name and, as its number, the extension the
        // caller dialled (a user's phone shows that user's extension, the trunk the number), and
        // Asterisk 13 and later report the channel's start with a Newexten "AppDial" before its
        // caller id.
        callee.s.cid_num = number;
        callee.s.cid_name = caller.s.cid_name;
        callee.s.context.clear();
        callee.s.exten = number;
        Emit(events::Newexten(d, callee.s, "AppDial", "(Outgoing Line)"));
        Emit(events::NewCallerid(d, callee.s));
    }
    callee.s.context = caller.s.context;
    callee.s.exten = number;
    // For a trunk call the caller sees the number dialled; for an internal one, the number the
    // phone carries by now.
    caller.s.connected_num = trunk ? number : callee.s.cid_num;
    caller.s.connected_name = callee.s.cid_name;
    // The links are made before ringing starts, because Ring, Answered and HangupCascade find the
    // other side through them.
    caller.dialing = callee.s.name;
    callee.dialed_by = caller.s.name;
    // The dial is reported as it starts and the phone's ringing comes back from the network later;
    // a phone that answers the call set-up with its ringing at once is reported ringing before the
    // dial. Asterisk 13 follows the ringing with a DialState.
    if (d == Dialect::kAsterisk13 && options_.ring_first) SetState(callee, 5);
    Emit(events::DialBegin(d, &caller.s, callee.s, dialstring));
    // With ring_first the callee is already in state 5, so Ring reports no second state change and
    // only sets the outcome going.
    Ring(callee, number);
    if (d == Dialect::kAsterisk13) Emit(events::DialState(d, &caller.s, callee.s));
}

// ---- The dialplan ----

void Pbx::Enter(Chan& c, const std::string& exten, const std::string& context) {
    // Only records the position and reports it; Run carries it out. Keeping the two apart lets a
    // redirect report the new place of every channel before any of them acts.
    c.s.context = context;
    c.s.exten = exten;
    c.s.priority = 1;
    c.location = context + "/" + exten;
    // Stays in force when no branch below matches, so an unknown extension is reported as Hangup.
    std::string app = "Hangup", data;
    if (context == "OnHold" && exten == "hold") {
        app = "MusicOnHold";
        data = "default";
    } else if (context == "OnHold" && exten == "wait") {
        app = "UserEvent";
        data = "KivoCallSwitch";
        if (options_.dialect == Dialect::kAsterisk11) data += ",Channel: " + c.s.name;
    } else if (context == "Conference" && exten == "Conference") {
        const bool confbridge = options_.conference == ConferenceApp::kConfBridge;
        app = confbridge ? "ConfBridge" : "MeetMe";
        auto room = c.vars.find("MEETME_ROOMNUM");
        // Room 500 gives "500,dq" for MeetMe and plain "500" for ConfBridge; an unset variable
        // leaves the room name empty.
        data = (room == c.vars.end() ? std::string() : room->second) + (confbridge ? "" : ",dq");
    } else if (auto device = Route(exten); !device.empty() && Reachable(device)) {
        app = "Dial";
        // "SIP/201" becomes "SIP/201,30", and over the trunk the dialled number is added:
        // "SIP/line/5551234,30".
        data = (device == options_.trunk ? device + "/" + exten : device) + ",30";
    }
    Emit(events::Newexten(options_.dialect, c.s, app, data));
}

void Pbx::Run(Chan& c) {
    const auto d = options_.dialect;
    // Splits location at its first slash, the one Enter put between context and extension.
    auto slash = c.location.find('/');
    std::string context = c.location.substr(0, slash), exten = c.location.substr(slash + 1);
    if (c.location == "OnHold/hold") {
        c.held = true;
        Emit(events::MusicOnHold(d, c.s, true));
    } else if (c.location == "OnHold/wait") {
        Emit(events::UserEvent(d, c.s, "KivoCallSwitch"));
    } else if (c.location == "Hangup/Hangup") {
        // Cause 16 is normal clearing. The channel is erased here, so nothing may use c
        // afterwards.
        HangupCascade(c.s.name, 16);
    } else if (c.location == "Conference/Conference") {
        auto room = c.vars["MEETME_ROOMNUM"];
        auto& members = rooms_[room];
        members.push_back(c.s.name);
        c.room = room;
        // Taken after the channel was added, so the first member gets 1 and the next 2.
        c.usernum = static_cast<int>(members.size());
        c.joined = std::chrono::steady_clock::now();
        if (options_.conference == ConferenceApp::kConfBridge) {
            Emit(confbridge_.Join(c.s, room, members.size()));
        } else {
            Emit(events::MeetmeJoin(d, c.s, room, c.usernum));
        }
    } else {
        // A number is dialled only from a context that belongs to one of the users, and only when
        // Route finds a device for it.
        bool user_context = std::any_of(options_.users.begin(), options_.users.end(),
                                        [&](const PbxUser& u) { return u.context == context; });
        if (user_context && !Route(exten).empty()) {
            Dial(c, exten);
        } else {
            // Cause 1 is Q.931's unassigned number, used for an extension that leads nowhere.
            HangupCascade(c.s.name, 1);
        }
    }
}

// ---- Bridges, hold, rooms ----

void Pbx::CreateBridge(Chan& first, Chan& second, bool second_enters_first) {
    auto b = std::make_unique<Bridge>();
    char id[48];
    ++bridge_counter_;
    // The start time fills the first eight hexadecimal digits and the counter the last twelve, so
    // ids have the shape of a UUID and differ within a run.
    std::snprintf(id, sizeof id, "%08x-5a1d-4b1e-8000-%012x", static_cast<unsigned>(epoch_), bridge_counter_);
    b->id = id;
    b->first = first.s.name;
    b->second = second.s.name;
    // Both channels must have left any earlier bridge before this, since its id would be
    // overwritten and its record left behind.
    first.bridge = second.bridge = b->id;
    if (options_.dialect == Dialect::kAsterisk11) {
        Emit(events::BridgeLink(first.s, second.s, true));
    } else {
        Emit(events::BridgeCreate(b->id, 0));
        // Decides only the order of the enter events. The stored first and second stay as given,
        // and each event carries the member count so far, 1 and then 2.
        Chan& a = second_enters_first ? second : first;
        Chan& z = second_enters_first ? first : second;
        Emit(events::BridgeEnter(a.s, b->id, 1));
        Emit(events::BridgeEnter(z.s, b->id, 2));
    }
    bridges_[b->id] = std::move(b);
}

std::string Pbx::LeaveBridge(Chan& c) {
    // Takes the whole bridge down, not just one side: the partner's link is cleared as well. It
    // stays alive as a channel, and its name is returned so that the caller can decide what
    // becomes of it.
    auto it = bridges_.find(c.bridge);
    c.bridge.clear();
    if (it == bridges_.end()) return {};
    auto b = std::move(it->second);
    bridges_.erase(it);
    std::string partner_name = b->first == c.s.name ? b->second : b->first;
    Chan* partner = Get(partner_name);
    if (partner) partner->bridge.clear();
    if (options_.dialect == Dialect::kAsterisk11) {
        const Chan* first = Get(b->first);
        const Chan* second = Get(b->second);
        if (first && second) Emit(events::BridgeLink(first->s, second->s, false));
    } else {
        // The count is what remains after this channel has left: 1 while the partner is still in,
        // then 0 when the partner leaves.
        Emit(events::BridgeLeave(c.s, b->id, partner ? 1 : 0));
        if (partner) Emit(events::BridgeLeave(partner->s, b->id, 0));
        Emit(events::BridgeDestroy(b->id));
    }
    return partner_name;
}

void Pbx::DialEndIfDialer(Chan& c) {
    if (!c.dial_app) return;
    // Cleared at once, so the end of the dial is reported no more than once however many paths
    // come through here.
    c.dial_app = false;
    // Asterisk 13 reported the end of the dial when it was answered.
    if (options_.dialect == Dialect::kAsterisk11)
        Emit(events::DialEnd(Dialect::kAsterisk11, &c.s, c.s, "ANSWER"));
}

void Pbx::StopHold(Chan& c) {
    // Does nothing for a channel that is not on hold, so every path that moves or ends a channel
    // can call it.
    if (!c.held) return;
    c.held = false;
    Emit(events::MusicOnHold(options_.dialect, c.s, false));
}

void Pbx::LeaveRoom(Chan& c, bool by_bridge) {
    if (c.room.empty()) return;
    auto& members = rooms_[c.room];
    members.erase(std::remove(members.begin(), members.end(), c.s.name), members.end());
    if (options_.conference == ConferenceApp::kConfBridge) {
        Emit(confbridge_.Leave(c.s, c.room, members.size()));
        // An empty room is removed only after its size has been reported, because erasing it makes
        // members invalid.
        if (members.empty()) rooms_.erase(c.room);
        c.room.clear();
        c.usernum = 0;
        return;
    }
    // Measured on the steady clock, so changing the system time does not alter the reported stay.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - c.joined);
    // A channel pulled out by the Bridge action leaves through the masquerade Asterisk makes for
    // it, named "Bridge/" and the channel's name.
    events::ChannelSnapshot leaving = c.s;
    if (by_bridge) leaving.name = "Bridge/" + leaving.name;
    Emit(events::MeetmeLeave(options_.dialect, leaving, c.room, c.usernum, static_cast<long>(secs.count())));
    if (members.empty()) rooms_.erase(c.room);
    c.room.clear();
    c.usernum = 0;
}

// ---- Hanging up ----

void Pbx::HangupCascade(const std::string& name, int cause) {
    const auto d = options_.dialect;
    // A work list replaces recursion: each ended channel appends those that fall with it. If phone
    // B is busy while A calls it, B goes first with 17, reports BUSY and adds A, which then ends
    // with 17 too.
    std::vector<std::pair<std::string, int>> queue{{name, cause}};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        // Copied out, because appending to queue may move its elements.
        auto [n, why] = queue[i];
        Chan* x = Get(n);
        // A channel can be queued more than once, for example as both partner and Local half; the
        // later entries find it gone and are skipped.
        if (!x) continue;
        std::vector<std::string> after;  // what Asterisk 11 reports once the channel is gone
        if (Chan* caller = Get(x->dialed_by); caller && x->ringing) {
            // A callee that ends while ringing ends the caller's Dial, and the caller's dialplan.
            auto status = DialStatusFor(why);
            if (d == Dialect::kAsterisk13) Emit(events::DialEnd(d, &caller->s, x->s, status));
            else after.push_back(events::DialEnd(d, &caller->s, x->s, status));
            caller->dialing.clear();
            queue.emplace_back(caller->s.name, why);
        }
        if (Chan* callee = Get(x->dialing); callee && callee->ringing) {
            Emit(events::DialEnd(d, &x->s, callee->s, "CANCEL"));
            // Cleared so that the callee, when its own turn comes, does not report a second end
            // for the same dial.
            callee->dialed_by.clear();
            queue.emplace_back(callee->s.name, 16);
        }
        if (x->originate && x->ringing) Emit(events::DialEnd(d, nullptr, x->s, DialStatusFor(why)));
        x->ringing = false;
        x->dialing.clear();
        x->dialed_by.clear();
        if (!x->bridge.empty()) {
            // The remaining partner is hung up with normal clearing, 16, whatever cause ended this
            // side.
            auto partner = LeaveBridge(*x);
            if (!partner.empty()) queue.emplace_back(partner, 16);
        }
        // Room, hold and dial are wound up while the channel still exists, so their events come
        // before its Hangup.
        LeaveRoom(*x);
        StopHold(*x);
        DialEndIfDialer(*x);
        Emit(events::Hangup(d, x->s, why));
        for (auto& text : after) Emit(std::move(text));
        // Still set only when the channel never answered, because OriginateAnswered clears it; the
        // Originate is therefore reported as failed.
        if (x->originate) {
            const auto& o = *x->originate;
            Emit(events::OriginateResponse({o.action_id, false, o.requested, o.context, o.exten, ReasonFor(why),
                                            "<null>", o.cid_num, o.cid_name}));
        }
        if (!x->local_peer.empty()) queue.emplace_back(x->local_peer, why);
        // Erased last, since x is read up to this point. Channels found through it are reached by
        // the names already queued.
        channels_.erase(n);
    }
}

// ---- Other actions ----

std::string Pbx::AnswerRedirect(const std::vector<Header>& headers, const std::string& id) {
    auto name = FindHeader(headers, "Channel");
    auto extra_name = FindHeader(headers, "ExtraChannel");
    if (name.empty()) return answers::Response("Error", id, "Channel not specified");
    Chan* c = Get(name);
    if (!c) return answers::Response("Error", id, "Channel specified does not exist");
    // Both channels are looked up before anything is scheduled, so an error for either one leaves
    // both where they are.
    Chan* extra = extra_name.empty() ? nullptr : Get(extra_name);
    if (!extra_name.empty() && !extra)
        return answers::Response("Error", id, "ExtraChannel does not exist: " + extra_name);
    auto answer = answers::Response("Success", id, extra ? "Dual Redirect successful" : answers::SuccessMessage("redirect"));
    // Each target is packed as extension, newline and context, such as "hold\nOnHold"; a header
    // value ends at its line, so the newline is a sure separator.
    std::vector<std::pair<std::string, std::string>> moves{
        {name, FindHeader(headers, "Exten") + "\n" + FindHeader(headers, "Context")}};
    if (extra)
        moves.emplace_back(extra_name,
                           FindHeader(headers, "ExtraExten") + "\n" + FindHeader(headers, "ExtraContext"));
    Schedule(std::chrono::milliseconds(0), [this, moves] {
        // Everything leaves where it was first; a partner that is not moved stays, alone.
        for (const auto& [n, where] : moves) {
            Chan* m = Get(n);
            if (!m) continue;
            if (!m->bridge.empty()) {
                // When both sides of one bridge are moved, the first ends it for the two, and the
                // second then finds its bridge empty.
                if (Chan* partner = Get(LeaveBridge(*m))) DialEndIfDialer(*partner);
            }
            StopHold(*m);
            LeaveRoom(*m);
            DialEndIfDialer(*m);
        }
        // Every channel's new position is reported before the next loop runs any of them. Each
        // loop looks the channels up again, since one may have ended in the meantime.
        for (const auto& [n, where] : moves) {
            Chan* m = Get(n);
            if (!m) continue;
            auto nl = where.find('\n');
            Enter(*m, where.substr(0, nl), where.substr(nl + 1));
        }
        for (const auto& [n, where] : moves) {
            if (Chan* m = Get(n)) Run(*m);
        }
    });
    return answer;
}

std::string Pbx::AnswerBridge(const std::vector<Header>& headers, const std::string& id) {
    const bool old = options_.dialect == Dialect::kAsterisk11;
    auto n1 = FindHeader(headers, "Channel1");
    auto n2 = FindHeader(headers, "Channel2");
    if (n1.empty() || n2.empty()) return answers::Response("Error", id, "Missing channel parameter in request");
    // The error wording differs between the dialects, down to the "exists" of the older one.
    const char* missing = old ? " does not exists: " : " does not exist: ";
    if (!Get(n1)) return answers::Response("Error", id, std::string("Channel1") + missing + n1);
    if (!Get(n2)) return answers::Response("Error", id, std::string("Channel2") + missing + n2);
    // A ConfBridge member cannot be moved into another bridge (its room is masquerade-only).
    if (options_.conference == ConferenceApp::kConfBridge) {
        if (!Get(n1)->room.empty()) return answers::Response("Error", id, "Unable to add Channel1 to bridge: " + n1);
        if (!Get(n2)->room.empty()) return answers::Response("Error", id, "Unable to add Channel2 to bridge: " + n2);
    }
    auto answer =
        answers::Response("Success", id, old ? "Launched bridge thread with success" : answers::SuccessMessage("bridge"));
    Schedule(std::chrono::milliseconds(0), [this, n1, n2, old] {
        Chan* a = Get(n1);
        Chan* b = Get(n2);
        // A channel may have ended between the answer and this moment, and then nothing is changed
        // for the other one either.
        if (!a || !b) return;
        for (Chan* m : {a, b}) {
            // If the two are already bridged to each other, the first pass takes that bridge down
            // and the second has none to leave.
            if (!m->bridge.empty()) {
                if (Chan* partner = Get(LeaveBridge(*m))) DialEndIfDialer(*partner);
            }
            StopHold(*m);
            LeaveRoom(*m, true);
            DialEndIfDialer(*m);
            // The channel is no longer running a dialplan step, so its recorded position is
            // emptied.
            m->location.clear();
            SetState(*m, 6);
        }
        if (old) Emit(events::BridgeAction(a->s, b->s));
        // Here the first named channel enters first, unlike a dial, where the callee does.
        CreateBridge(*a, *b, false);
    });
    return answer;
}

std::string Pbx::AnswerHangup(const std::vector<Header>& headers, const std::string& id) {
    auto name = FindHeader(headers, "Channel");
    if (name.empty()) return answers::Response("Error", id, "No channel specified");
    if (!Get(name)) return answers::Response("Error", id, "No such channel");
    int cause = 16;
    auto given = FindHeader(headers, "Cause");
    if (IsDigits(given) && given.size() < 4) cause = std::stoi(given);
    // Scheduled so that the answer precedes the Hangup events. A channel that has ended by then is
    // simply not found.
    Schedule(std::chrono::milliseconds(0), [this, name, cause] { HangupCascade(name, cause); });
    return answers::Response("Success", id, answers::SuccessMessage("hangup"));
}

std::string Pbx::AnswerPlayDtmf(const std::vector<Header>& headers, const std::string& id) {
    // Playing a digit makes no event here; it is recorded on the channel, where Info shows it.
    Chan* c = Get(FindHeader(headers, "Channel"));
    if (!c) return answers::Response("Error", id, "Channel not found");
    auto digit = FindHeader(headers, "Digit");
    if (digit.empty()) return answers::Response("Error", id, "No digit specified");
    // Asterisk sends the first character of Digit and ignores the rest.
    c->dtmf.push_back(digit.substr(0, 1));
    return answers::Response("Success", id, answers::SuccessMessage("playdtmf"));
}

std::optional<std::string> Pbx::AnswerCommand(const std::string& command, const std::string& id) {
    // "mixmonitor start <channel> [file[,options]]" and "mixmonitor stop <channel>".
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < command.size()) {
        auto space = command.find(' ', pos);
        if (space == std::string::npos) space = command.size();
        // Runs of spaces produce no empty words, so "mixmonitor  stop X" still has three.
        if (space > pos) words.push_back(command.substr(pos, space - pos));
        pos = space + 1;
    }
    // No result means that the command is not one of the exchange's, and Handle then returns false
    // without replying.
    if (words.size() < 3 || Lower(words[0]) != "mixmonitor") return std::nullopt;
    auto verb = Lower(words[1]);
    if (verb != "start" && verb != "stop") return std::nullopt;
    Chan* c = Get(words[2]);
    // An unknown channel is still answered as ordinary command output, with the complaint in its
    // text.
    if (!c) return answers::CommandFollows(id, "No channel matching '" + words[2] + "' found.\n");
    if (verb == "start") {
        // Without a file name MixMonitor refuses to start ("MixMonitor requires an argument" goes
        // to Asterisk's log, not into the command's output).
        auto file = words.size() > 3 ? words[3].substr(0, words[3].find(',')) : std::string();
        // "rec.wav,b" records "rec.wav", the part before the comma; without a name an earlier
        // recording is left as it was.
        if (!file.empty()) c->mixmonitor = file;
    } else {
        c->mixmonitor.clear();
    }
    return answers::CommandFollows(id, "");
}

std::string Pbx::ListChannels(const std::string& id) const {
    std::vector<channel_list::Listed> list;
    auto now = std::chrono::steady_clock::now();
    for (const auto& [name, c] : channels_) {
        channel_list::Listed l;
        l.snapshot = c->s;
        if (auto b = bridges_.find(c->bridge); b != bridges_.end()) {
            l.bridge_id = b->second->id;
            // The bridge stores both names, so the partner is whichever one is not this channel.
            l.bridged_name = b->second->first == name ? b->second->second : b->second->first;
            if (const Chan* partner = Get(l.bridged_name)) l.bridged_uniqueid = partner->s.uniqueid;
        }
        // What the channel runs, as "core show channels" names it.
        if (!c->dialing.empty() || (c->dial_app && !c->bridge.empty())) {
            // The order of the tests matters: the caller of an answered dial is bridged as well,
            // and would be listed as AppDial if it were not caught here.
            l.application = "Dial";
        } else if (!c->dialed_by.empty() || !c->bridge.empty()) {
            l.application = "AppDial";
            l.application_data = "(Outgoing Line)";
        } else if (c->held) {
            l.application = "MusicOnHold";
        } else if (!c->room.empty()) {
            l.application = "MeetMe";
            l.application_data = c->room;
        }
        l.duration_s = std::chrono::duration_cast<std::chrono::seconds>(now - c->created).count();
        list.push_back(std::move(l));
    }
    return channel_list::CoreShowChannels(options_.dialect, id, list);
}

void Pbx::Restart() {
    std::lock_guard lock(mu_);
    // Everything vanishes without a single event. Clearing the timers keeps delayed steps of the
    // old calls from running, while the configuration files and the counters carry on.
    channels_.clear();
    bridges_.clear();
    rooms_.clear();
    timers_.clear();
    changed_.notify_all();
}

// ---- Driving the exchange from tests ----

std::string Pbx::Call(const std::string& device, const std::string& number) {
    std::lock_guard lock(mu_);
    const PbxUser* user = UserOf(device);
    // An empty name means that the call was not placed, because the device belongs to no user.
    if (!user || !Reachable(device)) return {};
    Chan& c = NewChannel(device, user->context, number, 4, "");
    // Filled in before Newchannel, so that this event already carries the caller's number and
    // name.
    c.s.cid_num = user->extension;
    c.s.cid_name = user->name;
    Emit(events::Newchannel(options_.dialect, c.s));
    Enter(c, number, user->context);
    Run(c);
    changed_.notify_all();
    return c.s.name;
}

bool Pbx::Answer(const std::string& channel) {
    std::lock_guard lock(mu_);
    Chan* c = Get(channel);
    if (!c || !c->ringing) return false;
    // The pending answer timer is left in place; it will find the channel no longer ringing and do
    // nothing.
    Answered(channel, c->serial);
    changed_.notify_all();
    return true;
}

bool Pbx::Hangup(const std::string& channel, int cause) {
    std::lock_guard lock(mu_);
    if (!Get(channel)) return false;
    // Ends the other channels of the call as well, all before this returns, so their events have
    // been emitted by then.
    HangupCascade(channel, cause);
    changed_.notify_all();
    return true;
}

// Builds an independent copy, which the public methods can hand out after mu_ is released. Its
// caller holds the lock.
ChannelInfo Pbx::Info(const Chan& c) const {
    ChannelInfo info;
    info.snapshot = c.s;
    info.device = c.device;
    if (auto it = bridges_.find(c.bridge); it != bridges_.end())
        info.bridged_with = it->second->first == c.s.name ? it->second->second : it->second->first;
    info.location = c.location;
    info.on_hold = c.held;
    info.meetme_room = c.room;
    info.dtmf = c.dtmf;
    info.mixmonitor = c.mixmonitor;
    info.variables = c.vars;
    return info;
}

std::vector<ChannelInfo> Pbx::Channels() const {
    std::lock_guard lock(mu_);
    std::vector<ChannelInfo> out;
    for (const auto& [name, c] : channels_) out.push_back(Info(*c));
    return out;
}

std::optional<ChannelInfo> Pbx::Find(const std::string& channel) const {
    std::lock_guard lock(mu_);
    const Chan* c = Get(channel);
    if (!c) return std::nullopt;
    return Info(*c);
}

std::vector<std::pair<std::string, std::string>> Pbx::Bridges() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [id, b] : bridges_) out.emplace_back(b->first, b->second);
    return out;
}

std::map<std::string, std::vector<std::pair<std::string, std::string>>> Pbx::ConfigFile(
    const std::string& file) const {
    std::lock_guard lock(mu_);
    // An unknown file gives an empty map, the same result as a file without categories.
    auto it = configs_.find(file);
    return it == configs_.end() ? std::map<std::string, std::vector<std::pair<std::string, std::string>>>{}
                                : it->second;
}

bool Pbx::WaitFor(std::function<bool(const std::vector<ChannelInfo>&)> pred,
                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The predicate is tested at once and again after each notified change, until the timeout; the
    // result is its last value. It runs with mu_ held, so it must judge by the list it is given
    // and not call the exchange.
    return changed_.wait_for(lock, timeout, [&] {
        std::vector<ChannelInfo> now;
        for (const auto& [name, c] : channels_) now.push_back(Info(*c));
        return pred(now);
    });
}

}  // namespace amisim
