/*
 * Replays a text script against a ScenarioWorld and reports differences as test failures. Run
 * builds the world, gathers plain lines into AMI messages and hands lines starting with @ to
 * Directive. After each message or client request, Collect moves what the world sent into
 * pending_, where it waits until a list checkpoint compares and clears it. Call ids are random, so
 * NameNewCalls names them in order of appearance, Resolve turns names into ids on the way in, and
 * Named turns ids into names before a comparison.
 */
#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <regex>
#include <sstream>

#include "activecalls/ami/ami_framer.hpp"
#include "activecalls/ami/ami_struct.hpp"
#include "support/temp_dir.hpp"

namespace quodex::scenarios {
namespace {

std::string Trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Yields at least one piece: an empty text gives one empty string, and "a: b" split at ": " gives
// "a" and "b". The separator must not be empty, or start would not advance.
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        out.push_back(s.substr(start, at - start));
        if (at == std::string::npos) return out;
        start = at + sep.size();
    }
}

// Searches on after the inserted text, so a replacement that contains the searched text is not
// replaced again.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

bool IsGeneratedId(const std::string& id) {
    static const std::regex re("[0-9]{19}[A-Z]{2}");
    return std::regex_match(id, re);
}

std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += "\n    " + s;
    return out.empty() ? "\n    (nothing)" : out;
}

}  // namespace

// Each line goes to the framer with its newline, and a last line without one is handed over as it
// is. A message the framer has not completed by the end of the bytes is dropped.
std::vector<std::string> FrameCapture(const std::string& bytes) {
    std::vector<std::string> out;
    ami::AmiFramer framer;
    std::size_t start = 0;
    while (start < bytes.size()) {
        auto nl = bytes.find('\n', start);
        std::size_t end = nl == std::string::npos ? bytes.size() : nl + 1;
        if (framer.AddLine(std::string_view(bytes).substr(start, end - start)))
            out.push_back(framer.message());
        start = end;
    }
    return out;
}

// Copies strings untouched and drops blanks elsewhere: {"a b": 1} becomes {"a b":1}.
std::string Minify(const std::string& json) {
    std::string out;
    bool in_string = false, escaped = false;
    for (char c : json) {
        if (in_string) {
            out.push_back(c);
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
            out.push_back(c);
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            out.push_back(c);
        }
    }
    return out;
}

// Trailing line ends go first, or the blank line that ends an action would add empty fields:
// "Action: Ping\r\n\r\n" gives "Action: Ping".
std::string OneLine(const std::string& action) {
    std::string text = action;
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    std::string out;
    for (const auto& line : Split(text, "\r\n")) out += (out.empty() ? "" : " | ") + line;
    return out;
}

ScenarioRunner::ScenarioRunner(std::filesystem::path file, cdr::CdrExecutor* cdr)
    : file_(std::move(file)), cdr_(cdr) {
    std::istringstream in(quodex::testing::ReadFile(file_));
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
        // Files with CRLF line ends read the same; a leftover \r would keep a blank line from
        // ending a message.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        lines_.push_back({n, text});
    }
}

void ScenarioRunner::Run() {
    std::vector<std::string> flavours;
    // The world takes its flavours at construction, so they are gathered from the whole file
    // before the replay, wherever the lines stand.
    for (const auto& l : lines_) {
        if (l.text.rfind("@flavour ", 0) == 0) flavours.push_back(Trim(l.text.substr(9)));
    }
    world_ = std::make_unique<ScenarioWorld>(flavours, cdr_);
    ASSERT_TRUE(world_->ok()) << world_->setup_error();

    std::string message;
    int message_line = 0;
    // Hands over the gathered message, if there is one, with the blank line that ends it on the
    // wire. Names are resolved only here, so a message can name a call that the message before it
    // created.
    auto flush = [&] {
        if (message.empty()) return;
        SCOPED_TRACE(file_.filename().string() + ":" + std::to_string(message_line));
        Dispatch(Resolve(message + "\r\n", message_line));
        message.clear();
    };
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const std::string& text = lines_[i].text;
        if (text.empty()) {
            flush();
            continue;
        }
        // No flush here, so a comment line may stand inside a message.
        if (text[0] == '#') continue;
        if (text[0] == '@') {
            // A checkpoint right below a message must see its effects, even with no blank line
            // between.
            flush();
            auto space = text.find(' ');
            std::string directive = text.substr(0, space);
            std::string args = space == std::string::npos ? "" : Trim(text.substr(space + 1));
            Directive(directive, args, i);
            continue;
        }
        if (message.empty()) message_line = lines_[i].number;
        message += text + "\r\n";
    }
    flush();
}

// The check runs before the output is collected, so a check that calls Drain takes that output
// away from the next checkpoint.
void ScenarioRunner::Dispatch(const std::string& text) {
    world_->Process(text);
    if (after_each_) after_each_(*world_);
    Collect();
}

void ScenarioRunner::Collect() {
    Output out = world_->Drain();
    for (auto& a : out.actions) {
        // The first header line names the action: "Action: Originate" gives "Originate".
        std::string name = Split(Split(a, "\r\n")[0], ": ").back();
        // Ignored actions are dropped on arrival, so @ignore-actions does not touch those already
        // pending.
        if (!ignored_actions_.count(name)) pending_.actions.push_back(OneLine(a));
    }
    for (auto kind : {&Output::errors, &Output::debug, &Output::feedback, &Output::frames, &Output::push}) {
        auto& from = out.*kind;
        auto& to = pending_.*kind;
        to.insert(to.end(), from.begin(), from.end());
    }
    NameNewCalls();
}

// Walks the calls the model holds at this moment, so one that came and went within a single step
// gets no name. Entries stay after a call ends, which keeps the numbers unique: with two names
// given, the next call is ${call3}.
void ScenarioRunner::NameNewCalls() {
    for (const auto& call : world_->model().calls) {
        if (!IsGeneratedId(call.ID)) continue;
        bool known = false;
        for (const auto& [id, name] : call_names_) known |= id == call.ID;
        if (!known)
            call_names_.emplace_back(call.ID, "${call" + std::to_string(call_names_.size() + 1) + "}");
    }
}

std::string ScenarioRunner::Named(std::string text) const {
    for (const auto& [id, name] : call_names_) ReplaceAll(text, id, name);
    return text;
}

// The closing brace is part of each name, so ${call1} does not match inside ${call10}. A name
// still left afterwards is reported as a failure, and the text goes on with it in place.
std::string ScenarioRunner::Resolve(std::string text, int line) const {
    for (const auto& [id, name] : call_names_) ReplaceAll(text, name, id);
    if (text.find("${call") != std::string::npos)
        ADD_FAILURE_AT(file_.string().c_str(), line) << "names a call that has not appeared: " << text;
    return text;
}

// Answer times count seconds from the moment of the replay; an answered call reads "answered".
std::string ScenarioRunner::NormalisedCalls() {
    std::string json = world_->CallsJson();
    static const std::regex answer("\"AnswerTime\":[0-9]+");
    std::string out;
    // Counts the matches and serves as the position in the model's list: the JSON must give the
    // calls in that order, with one numeric AnswerTime each.
    std::size_t index = 0;
    auto begin = std::sregex_iterator(json.begin(), json.end(), answer);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it, ++index) {
        out.append(json, last, static_cast<std::size_t>(it->position()) - last);
        const auto& calls = world_->model().calls;
        bool answered = index < calls.size() && calls[index].answerTime.has_value();
        out += answered ? std::string("\"AnswerTime\":\"answered\"") : it->str();
        last = static_cast<std::size_t>(it->position() + it->length());
    }
    out.append(json, last);
    return Named(out);
}

// Starts on the directive's line and leaves i on the @end line, or past the last line when there
// is none; the loop in Run then steps on from there. Empty lines are dropped, but a line starting
// with # counts as content here.
std::vector<std::string> ScenarioRunner::Block(std::size_t& i) {
    std::vector<std::string> out;
    int start = lines_[i].number;
    for (++i; i < lines_.size(); ++i) {
        if (Trim(lines_[i].text) == "@end") return out;
        // Indentation goes; trailing blanks stay, for texts that end in one.
        const std::string& text = lines_[i].text;
        if (!Trim(text).empty()) out.push_back(text.substr(text.find_first_not_of(" \t")));
    }
    ADD_FAILURE_AT(file_.string().c_str(), start) << "block without @end";
    return out;
}

// Compares in order and clears the list even after a mismatch, so one difference does not fail the
// following checkpoints too.
void ScenarioRunner::ExpectList(const char* what, std::vector<std::string>& got,
                                const std::vector<std::string>& want, int line) {
    std::vector<std::string> named;
    for (const auto& g : got) named.push_back(Named(g));
    if (named != want)
        ADD_FAILURE_AT(file_.string().c_str(), line)
            << what << " since the last check differ.\n  want:" << Join(want) << "\n  got:" << Join(named);
    got.clear();
}

// Takes pairs such as "calls=1 segments=2"; counts not listed are not checked. The cdr- values are
// totals since the world was built, the others are present sizes.
void ScenarioRunner::ExpectCounts(const std::string& args, int line) {
    model::CallModel& m = world_->model();
    std::map<std::string, long long> actual = {
        {"channels", static_cast<long long>(m.CurrentChannels.size())},
        {"segments", static_cast<long long>(m.segments.size())},
        {"calls", static_cast<long long>(m.calls.size())},
        {"callswitches", static_cast<long long>(m.call_switches.Entries().size())},
        {"quickdials", static_cast<long long>(m.quick_dials.Entries().size())},
        {"cdr-exec", world_->cdr().executed},
        {"cdr-statements", static_cast<long long>(world_->cdr().statements)},
        {"cdr-delay", world_->cdr().delayed},
    };
    std::istringstream in(args);
    std::string pair;
    while (in >> pair) {
        auto eq = pair.find('=');
        auto it = actual.find(pair.substr(0, eq));
        if (eq == std::string::npos || it == actual.end()) {
            ADD_FAILURE_AT(file_.string().c_str(), line) << "unknown count " << pair;
            continue;
        }
        if (std::to_string(it->second) != pair.substr(eq + 1))
            ADD_FAILURE_AT(file_.string().c_str(), line)
                << it->first << " is " << it->second << ", want " << pair;
    }
}

// Continues where the last replay stopped and dispatches messages up to and including the first
// that meets all conditions; "Event: Hangup && Cause: 16" needs both in one message. Without
// conditions the rest of the capture is replayed.
void ScenarioRunner::ReplayThrough(const std::string& conditions, int line) {
    std::vector<std::pair<std::string, std::string>> wanted;
    if (!conditions.empty()) {
        for (const auto& c : Split(conditions, " && ")) {
            auto colon = c.find(": ");
            wanted.emplace_back(Trim(c.substr(0, colon)),
                                colon == std::string::npos ? "" : c.substr(colon + 2));
        }
    }
    while (capture_pos_ < capture_.size()) {
        const std::string& text = capture_[capture_pos_++];
        bool match = !wanted.empty();
        if (match) {
            // Parsed only for the comparison: a message that does not parse cannot match, but its
            // text is dispatched all the same.
            auto parsed = ami::createAmiStruct(text);
            for (const auto& [name, value] : wanted)
                match = match && !parsed.err && parsed.value.View(name) == value;
        }
        Dispatch(text);
        if (match) return;
    }
    if (!wanted.empty())
        ADD_FAILURE_AT(file_.string().c_str(), line)
            << capture_name_ << " has no further message with " << conditions;
}

void ScenarioRunner::Directive(const std::string& directive, const std::string& raw_args, std::size_t& i) {
    const int line = lines_[i].number;
    const char* file = file_.c_str();
    std::string args = Resolve(raw_args, line);
    std::istringstream words(args);

    if (directive == "@flavour") return;  // read before the world was built
    if (directive == "@ignore-actions") {
        for (std::string a; words >> a;) ignored_actions_.insert(a);
    } else if (directive == "@quickdial") {
        std::string req, ext, via, dial;
        words >> req >> ext >> via >> dial;
        if (Error err = world_->model().quick_dials.New(req, ext, via, dial))
            ADD_FAILURE_AT(file, line) << err.text();
    } else if (directive == "@callswitch") {
        std::string req, via, ext;
        words >> req >> via >> ext;
        if (Error err = world_->model().call_switches.New(req, via, ext))
            ADD_FAILURE_AT(file, line) << err.text();
    } else if (directive == "@client") {
        std::string owner, ext;
        words >> owner >> ext;
        std::string json;
        std::getline(words >> std::ws, json);
        world_->Client(owner, ext, json);
        if (after_each_) after_each_(*world_);
        Collect();
    } else if (directive == "@frames") {
        ExpectList("frames written to client connections", pending_.frames, Block(i), line);
    } else if (directive == "@capture") {
        capture_name_ = args;
        capture_ = FrameCapture(quodex::testing::ReadFile(std::filesystem::path(QUODEX_SHARED_DIR) / args));
        capture_pos_ = 0;
        if (capture_.empty()) ADD_FAILURE_AT(file, line) << "no messages in " << args;
    } else if (directive == "@replay-through") {
        ReplayThrough(args, line);
    } else if (directive == "@replay-rest") {
        ReplayThrough("", line);
    } else if (directive == "@calls") {
        std::string want = args;
        // Without text on the line the list comes from a block, joined without separators since
        // Minify drops the layout anyway.
        if (want.empty()) {
            for (const auto& l : Block(i)) want += l;
        }
        std::string got = NormalisedCalls();
        if (got != Minify(want))
            ADD_FAILURE_AT(file, line)
                << "call list differs.\n  want: " << Minify(want) << "\n  got:  " << got;
    } else if (directive == "@actions") {
        ExpectList("AMI actions", pending_.actions, Block(i), line);
    } else if (directive == "@errors") {
        ExpectList("error messages", pending_.errors, Block(i), line);
    } else if (directive == "@debug") {
        ExpectList("debug messages", pending_.debug, Block(i), line);
    } else if (directive == "@feedback") {
        std::vector<std::string> want;
        for (const auto& l : Block(i)) want.push_back(Minify(l));
        ExpectList("feedback messages", pending_.feedback, want, line);
    } else if (directive == "@push") {
        ExpectList("push notifications", pending_.push, Block(i), line);
    } else if (directive == "@counts") {
        ExpectCounts(args, line);
    } else {
        ADD_FAILURE_AT(file, line) << "unknown directive " << directive;
    }
}

std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& dir, const std::string& extension) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == extension) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::filesystem::path> ScenarioFiles() {
    return FilesIn(QUODEX_SOURCE_DIR "/tests/scenarios", ".scn");
}

std::vector<std::filesystem::path> CaptureFiles() {
    return FilesIn(QUODEX_SHARED_DIR "/ami-traces", ".ami");
}

// GoogleTest refuses duplicate names, so two files whose stems differ only in punctuation, such as
// a-b and a_b, cannot both be used in one suite.
std::string FileTestName(const ::testing::TestParamInfo<std::filesystem::path>& info) {
    std::string name = info.param.stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

}  // namespace quodex::scenarios
