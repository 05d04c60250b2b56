/*
 * Pins down how Asterisk Manager Interface text is turned into headers, and how the resulting
 * struct answers lookups, changes, copies and prints itself. Text goes in through createAmiStruct,
 * which returns a value together with an error, or through readAmiStructInPlace, which fills a
 * struct that points into the caller's buffer. What comes out is mostly compared with a plain
 * std::map used as the reference. Several tests go on to 40 or more headers, because lookup,
 * replacement and copying have to give the same answers beyond the in-place storage as within it.
 */
#include "activecalls/ami/ami_struct.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace quodex::ami {
namespace {

using Headers = std::map<std::string, std::string>;

// Copies the header views into owned strings, so the result stays usable after the struct or the
// text behind it is gone. The map sorts by name, so comparing two results says nothing about
// header order.
Headers ToMap(const AmiStruct& m) {
    Headers h;
    for (const auto& [k, v] : m.headers()) h[std::string(k)] = std::string(v);
    return h;
}

// Together the cases fix the header rule: a name starts with a word character and runs to the
// first colon, one blank must follow, and the value ends before a blank that is itself followed by
// a line feed or the end of the text. In the usual "\r\n" the carriage return is that closing
// blank. So "Lf: v\n\r\n" gives nothing, as its line feed is followed by "\r", while "Lf: v \n"
// gives "v", closed by the space. Where two ends fit, the later one wins: "Key: v \n" at the very
// end keeps its space.
TEST(CreateAmiStruct, HeaderLinesAsTheExchangeWritesThem) {
    struct Case {
        const char* name;
        std::string text;
        Headers want;
    } cases[] = {
        {"plain",
         "Event: Newstate\r\nChannel: SIP/201-1\r\n\r\n",
         {{"Event", "Newstate"}, {"Channel", "SIP/201-1"}}},
        {"empty value", "Event: X\r\nAccountCode: \r\n\r\n", {{"Event", "X"}, {"AccountCode", ""}}},
        {"blanks inside and trailing stay",
         "Event: X\r\nName:  two  \r\n\r\n",
         {{"Event", "X"}, {"Name", " two  "}}},
        {"no blank after colon is ignored", "Event: X\r\nBad:value\r\n\r\n", {{"Event", "X"}}},
        {"tab after colon counts as the blank",
         "Event: X\r\nTab:\tv\r\n\r\n",
         {{"Event", "X"}, {"Tab", "v"}}},
        {"bare line feed is not a header", "Event: X\r\nLf: v\n\r\n", {{"Event", "X"}}},
        {"bare line feed after trailing blank", "Event: X\r\nLf: v \n\r\n", {{"Event", "X"}, {"Lf", "v"}}},
        {"first char must be a word char", "Event: X\r\n-Dash: v\r\n Lead: v\r\n\r\n", {{"Event", "X"}}},
        {"later duplicate wins",
         "Event: X\r\nChanVariable: a=1\r\nChanVariable: b=2\r\n\r\n",
         {{"Event", "X"}, {"ChanVariable", "b=2"}}},
        {"value keeps further colons",
         "Event: X\r\nUrl: http://h:80/\r\n\r\n",
         {{"Event", "X"}, {"Url", "http://h:80/"}}},
        {"name without colon runs into the next line",
         "Event: X\r\nAsterisk Call Manager/9.0.0\r\nResponse: Success\r\n\r\n",
         {{"Event", "X"}, {"Asterisk Call Manager/9.0.0\r\nResponse", "Success"}}},
        {"utf-8 value", "Event: X\r\nCallerIDName: 고객\r\n\r\n", {{"Event", "X"}, {"CallerIDName", "고객"}}},
        {"command output lines",
         "Response: Follows\r\nPrivilege: Command\r\nout line\n--END COMMAND--\r\n\r\n",
         {{"Response", "Follows"}, {"Privilege", "Command"}}},
        {"command output with colons",
         "Response: Follows\r\nPrivilege: Command\r\nOutput: Name: x \nState: Up\n--END COMMAND--\r\n\r\n",
         {{"Response", "Follows"}, {"Privilege", "Command"}, {"Output", "Name: x"}}},
        {"line feed before an empty line ends the value with it",
         "Event: X\r\nKey: v\n\nNext: w\r\n\r\n",
         {{"Event", "X"}, {"Key", "v"}, {"Next", "w"}}},
        {"line feed as the blank after the colon",
         "Event: X\r\nKey:\nv \r\n\r\n",
         {{"Event", "X"}, {"Key", "v "}}},
        {"line feed at the very end ends the value with it",
         "Event: X\r\nKey: v \n",
         {{"Event", "X"}, {"Key", "v "}}},
        {"text without a final line end", "Event: X\r\nKey: v ", {{"Event", "X"}, {"Key", "v"}}},
        {"last line without a final blank", "Event: X\r\nKey: v", {{"Event", "X"}}},
        {"word chars: digits and underscore start a name",
         "Event: X\r\n_u: 1\r\n9n: 2\r\n\r\n",
         {{"Event", "X"}, {"_u", "1"}, {"9n", "2"}}},
        {"form feed counts as blank", "Event: X\r\nF:\fv\f\n\r\n", {{"Event", "X"}, {"F", "v"}}},
        {"vertical tab is not a blank", "Event: X\r\nV:\vv\r\n\r\n", {{"Event", "X"}}},
    };
    // A line that is no header is skipped without an error as long as another header was found.
    // The whole map is compared, so a line read as a header by mistake fails its case.
    for (const auto& c : cases) {
        auto r = createAmiStruct(c.text);
        ASSERT_FALSE(r.err) << c.name << ": " << r.err.text();
        EXPECT_EQ(ToMap(r.value), c.want) << c.name;
    }
}

// Exchanges pass on caller names and user event fields as the far end sent them, in any
// encoding: such bytes are a header's value like any other, and the headers after them stay.
TEST(CreateAmiStruct, BytesThatAreNotUtf8AreKept) {
    // The slash case breaks its literal before "b" because a hex escape takes in every hex digit
    // that follows, so "\xAFb" would be read as one escape. In the last case the value is "\xFF "
    // with its space, since the closing blank is the carriage return after it.
    struct Case {
        const char* name;
        std::string text;
        Headers want;
    } cases[] = {
        {"latin-1 caller name",
         "Event: Newchannel\r\nCallerIDName: M\xFCller\r\nChannel: SIP/1-1\r\n\r\n",
         {{"Event", "Newchannel"}, {"CallerIDName", "M\xFCller"}, {"Channel", "SIP/1-1"}}},
        {"cut multi-byte sequence at the value's end",
         "Event: X\r\nName: \xC3\r\nUniqueid: 1.2\r\n\r\n",
         {{"Event", "X"}, {"Name", "\xC3"}, {"Uniqueid", "1.2"}}},
        {"stray continuation byte in a name",
         "Event: X\r\nNa\x80me: v\r\nLinkedid: 3\r\n\r\n",
         {{"Event", "X"}, {"Na\x80me", "v"}, {"Linkedid", "3"}}},
        {"overlong encoding of a slash",
         "Event: X\r\nAppData: a\xC0\xAF"
         "b\r\n\r\n",
         {{"Event", "X"},
          {"AppData",
           "a\xC0\xAF"
           "b"}}},
        {"the blank after the colon and the value's last byte",
         "Event: X\r\nK: \xFF \r\nL: \xFE\r\n\r\n",
         {{"Event", "X"}, {"K", "\xFF "}, {"L", "\xFE"}}},
    };
    for (const auto& c : cases) {
        auto r = createAmiStruct(c.text);
        ASSERT_FALSE(r.err) << c.name << ": " << r.err.text();
        EXPECT_EQ(ToMap(r.value), c.want) << c.name;
    }
}

// The texts fail for different reasons: no name at all, no colon, an empty name, and no blank
// after the colon. The message is compared whole, so rewording it breaks this test and the
// dispatcher test that expects it behind a prefix.
TEST(CreateAmiStruct, NoHeaderIsAnError) {
    for (std::string text : {"\r\n", "garbage without colon\r\n\r\n", ":x\r\n\r\n", "Key:nospace\r\n\r\n"}) {
        auto r = createAmiStruct(text);
        ASSERT_TRUE(r.err) << text;
        EXPECT_EQ(r.err.text(), "ActiveCalls: (createAmiStruct) can't read asterisk ami massage update");
    }
}

// Each accessor has an order of preference: Channel, then Channel1, then Source; ChannelStateDesc
// before State; CallerIDNum before CallerID. Being present decides, not being filled: an empty
// Channel hides a Channel1 of "B", and HasChannel is then false.
TEST(AmiStruct, Accessors) {
    struct Case {
        std::string text;
        std::string channel, state, clid;
        bool has_channel;
    } cases[] = {
        {"Channel: A\r\nChannel1: B\r\nSource: C\r\n\r\n", "A", "", "", true},
        {"Channel1: B\r\nSource: C\r\n\r\n", "B", "", "", true},
        {"Source: C\r\n\r\n", "C", "", "", true},
        {"Channel: \r\nChannel1: B\r\n\r\n", "", "", "", false},
        {"Event: X\r\nChannelStateDesc: Ring\r\nState: Up\r\nCallerIDNum: 201\r\nCallerID: 9\r\n\r\n", "",
         "Ring", "201", false},
        {"Event: X\r\nState: Up\r\nCallerID: 9\r\n\r\n", "", "Up", "9", false},
    };
    for (const auto& c : cases) {
        auto m = createAmiStruct(c.text).value;
        EXPECT_EQ(m.GetChannelName(), c.channel) << c.text;
        EXPECT_EQ(m.ChannelNameView(), c.channel) << c.text;
        EXPECT_EQ(m.HasChannel(), c.has_channel) << c.text;
        EXPECT_EQ(m.StateView(), c.state) << c.text;
        EXPECT_EQ(m.ClidNumView(), c.clid) << c.text;
    }
    // The channel follows the headers as they change, also past the headers kept in place.
    std::string many;
    // With Event and one channel header these 40 lines make 42 headers.
    for (int i = 0; i < 40; ++i) many += "H" + std::to_string(i) + ": v\r\n";
    // The sets are applied in order and channel is the name expected after the last one. In the
    // second case Source alone would give "S", but the Channel1 set after it ranks higher and
    // gives "B". Setting Channel to "" leaves no channel name.
    struct Change {
        std::string text;
        std::vector<std::pair<std::string, std::string>> sets;
        std::string channel;
    } changes[] = {
        {"Event: X\r\n\r\n", {{"Source", "S"}}, "S"},
        {"Event: X\r\n\r\n", {{"Source", "S"}, {"Channel1", "B"}}, "B"},
        {"Event: X\r\nChannel1: B\r\n\r\n", {{"Channel", "A"}}, "A"},
        {"Event: X\r\nChannel: A\r\n\r\n", {{"Channel", "A2"}, {"Source", "S"}}, "A2"},
        {"Event: X\r\nChannel: A\r\n\r\n", {{"Channel", ""}}, ""},
        {"Event: X\r\n" + many + "Source: S\r\n\r\n", {}, "S"},
        {"Event: X\r\n" + many + "\r\n", {{"Channel1", "B"}}, "B"},
    };
    for (const auto& c : changes) {
        auto changed = createAmiStruct(c.text).value;
        for (const auto& [name, value] : c.sets) changed.Set(name, value);
        // The copy is taken after the changes, so it has to carry the current choice of channel
        // header and not the one found while parsing.
        AmiStruct copy = changed;
        for (const AmiStruct* s : {&changed, &copy}) EXPECT_EQ(s->ChannelNameView(), c.channel) << c.text;
    }

    // Get returns an empty string for a missing header, so only IsDefined can tell it from a
    // header whose value is empty.
    auto m = createAmiStruct("Event: X\r\nEmpty: \r\n\r\n").value;
    EXPECT_TRUE(m.IsDefined("Empty"));
    EXPECT_FALSE(m.IsDefined("Missing"));
    EXPECT_EQ(m.Get("Missing"), "");
}

// Beyond the headers kept in place, with a value replaced far from its name, then copies and
// moves changed on their own.
TEST(AmiStruct, ManyHeadersCopiesAndChanges) {
    std::string text = "Response: Success\r\n";
    Headers want = {{"Response", "Success"}};
    for (int i = 0; i < 60; ++i) {
        std::string name = "Category-" + std::to_string(i);
        text += name + ": c" + std::to_string(i) + "\r\n";
        want[name] = "c" + std::to_string(i);
    }
    // Both names already exist, so these lines replace values without adding headers. Response was
    // the first line and gets its new value from the last one.
    text += "Category-3: again\r\nResponse: Late\r\n\r\n";
    want["Category-3"] = "again";
    want["Response"] = "Late";
    auto m = createAmiStruct(text).value;
    EXPECT_EQ(ToMap(m), want);
    // Response and 60 categories make 61; a count of 63 would mean that the two repeated names
    // were stored again.
    ASSERT_EQ(m.size(), 61u);
    std::size_t i = 0;
    for (const auto& [k, v] : m.headers()) {
        // The sorted map above cannot show order, so the position is checked here: index 0 is
        // Response and index 4 must be Category-3, although its value came from the end of the
        // text.
        EXPECT_EQ(k, i == 0 ? "Response" : "Category-" + std::to_string(i - 1))
            << "names stay in first-seen order";
        ++i;
    }
    EXPECT_EQ(m.View("Category-59"), "c59");

    AmiStruct copy = m;
    // One replaced and one added header in the copy; the original must keep "c40" and must not
    // know "Added", which fails if the two share storage.
    copy.Set("Category-40", "changed");
    copy.Set("Added", "new");
    EXPECT_EQ(m.View("Category-40"), "c40");
    EXPECT_FALSE(m.IsDefined("Added"));
    EXPECT_EQ(copy.View("Category-40"), "changed");
    EXPECT_EQ(copy.View("Added"), "new");
    EXPECT_EQ(copy.size(), 62u);

    // The source of a move is held to more than the valid but unspecified state that std::string
    // promises: it must have no headers, and lookups in it must find nothing.
    AmiStruct moved = std::move(copy);
    EXPECT_EQ(moved.View("Added"), "new");
    EXPECT_EQ(moved.View("Category-59"), "c59");
    EXPECT_EQ(copy.size(), 0u);  // NOLINT(bugprone-use-after-move): what a moved-from struct holds
    EXPECT_FALSE(copy.IsDefined("Added"));

    // A default-constructed struct can be filled by Set alone. Setting Event twice replaces its
    // value, so two headers remain.
    AmiStruct built;
    built.Set("Event", "Hangup");
    built.Set("Channel", "SIP/1-1");
    built.Set("Event", "Hangup2");
    EXPECT_EQ(ToMap(built), (Headers{{"Event", "Hangup2"}, {"Channel", "SIP/1-1"}}));
}

// A message read in place refers to the reader's buffer; what it adds, and every copy or move of
// it, must not. The buffer is overwritten before the copies are read (ASan also sees a read of a
// freed buffer).
TEST(AmiStruct, InPlaceMessagesAndTheirCopiesOwnWhatOutlivesTheText) {
    std::string tail;
    for (int i = 0; i < 40; ++i) tail += "Extra-" + std::to_string(i) + ": e" + std::to_string(i) + "\r\n";
    for (const std::string& headers : {std::string(), tail}) {  // headers kept in place, and more
        SCOPED_TRACE(headers.size());
        // The text lives on the heap so that the test can free it while the copies are still in
        // use. The expected map holds its own strings and is not affected.
        auto buffer = std::make_unique<std::string>("Event: Newstate\r\nChannel: PJSIP/201-00000001\r\n" + headers +
                                                    "ChannelStateDesc: Up\r\n\r\n");
        Headers want = ToMap(createAmiStruct(*buffer).value);
        want["Added"] = "a";
        want["ChannelStateDesc"] = "Ringing";
        want["Copy"] = "PJSIP/201-00000001";

        AmiStruct m;
        ASSERT_FALSE(readAmiStructInPlace(*buffer, m));
        // Comparing addresses, not contents, shows that the value is a view into the buffer
        // itself.
        EXPECT_EQ(m.View("Channel").data(), buffer->data() + buffer->find("PJSIP")) << "no copy";
        m.Set("Added", "a");
        // This header came from the buffer, so its view has to give way to a value the struct
        // stores itself.
        m.Set("ChannelStateDesc", "Ringing");
        m.Set("Copy", m.View("Channel"));  // a value taken from the buffer itself
        EXPECT_EQ(ToMap(m), want);

        // Covers copy construction, copy assignment, move construction and move assignment. The
        // two moves are chained, so a view into the buffer kept by either one shows up in
        // move_assigned.
        AmiStruct copied = m;
        AmiStruct assigned;
        assigned = m;
        AmiStruct moved = std::move(m);
        AmiStruct move_assigned;
        move_assigned = std::move(moved);
        std::fill(buffer->begin(), buffer->end(), 'x');
        buffer.reset();
        for (const AmiStruct* c : {&copied, &assigned, &move_assigned}) {
            EXPECT_EQ(ToMap(*c), want);
            EXPECT_EQ(c->View("Channel"), "PJSIP/201-00000001");
        }
        // Changing one copy must leave the other alone, even though both were made from the same
        // message.
        copied.Set("Channel", "PJSIP/202-00000002");
        EXPECT_EQ(copied.View("Channel"), "PJSIP/202-00000002");
        EXPECT_EQ(assigned.View("Channel"), "PJSIP/201-00000001");
    }
    // A failed read reports the same text as createAmiStruct and leaves the struct without
    // headers.
    AmiStruct none;
    EXPECT_EQ(readAmiStructInPlace("no header here\r\n\r\n", none).text(),
              "ActiveCalls: (createAmiStruct) can't read asterisk ami massage update");
    EXPECT_EQ(none.size(), 0u);
}

// Lookups against a plain map, for names that share their length, their first and their last
// bytes, differ only in case or only in a middle byte of a long name, in messages short and long
// (past the headers kept in place), after copies and added headers.
TEST(AmiStruct, LookupsMatchAPlainMap) {
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937 rng(19);
    // Builds names of 1 to 24 characters from only seven, so near matches are frequent. The first
    // character is replaced by a letter because a line starting with "-" would not be read as a
    // header.
    auto name = [&] {
        static const std::string kChars = "aAbB-_1";
        std::string n(1 + rng() % 24, 'x');
        for (char& c : n) c = kChars[rng() % kChars.size()];
        n[0] = "aAbB"[rng() % 4];
        return n;
    };
    // The count is of lines written, not of distinct names, since some lines repeat a name.
    for (std::size_t count : {1u, 5u, 20u, 31u, 32u, 33u, 64u, 90u}) {
        for (int round = 0; round < 20; ++round) {
            std::map<std::string, std::string> want;
            std::vector<std::string> order;
            std::string text;
            for (std::size_t i = 0; i < count; ++i) {
                // About one line in five reuses an earlier name; the first cannot, as order is
                // still empty. A fresh name may also repeat by chance, so want decides whether it
                // enters order. The later value wins in want, just as it must in the struct.
                std::string n = rng() % 5 == 0 && !order.empty() ? order[rng() % order.size()] : name();
                std::string v = "v" + std::to_string(i);
                if (want.count(n) == 0) order.push_back(n);
                want[n] = v;
                text += n + ": " + v + "\r\n";
            }
            text += "\r\n";
            AmiStruct m = createAmiStruct(text).value;
            AmiStruct copy = m;
            // The suffix has letters that name() does not use, so this header is new to the copy.
            std::string added = name() + "-added";
            copy.Set(added, "new");
            copy.Set(order.front(), "changed");
            ASSERT_EQ(m.size(), want.size()) << text;
            for (const auto& [n, v] : want) {
                EXPECT_EQ(m.View(n), v) << n;
                EXPECT_EQ(copy.View(n), n == order.front() ? "changed" : v) << n;
            }
            EXPECT_EQ(copy.View(added), want.count(added) ? "changed" : "new");
            // Odd probes are fresh random names, even ones are known names with one character
            // changed. Either kind may still hit a real header, so the expected answer comes from
            // want.
            for (int probe = 0; probe < 200; ++probe) {
                std::string n = probe % 2 ? name() : order[rng() % order.size()];
                // A 20-character name is changed at index 8 to 11, which leaves its first eight
                // and last eight characters as they were. Names of up to 16 characters may change
                // anywhere.
                if (probe % 2 == 0) {
                    // One byte changed: its case, or anything in a long name's middle.
                    std::size_t at = n.size() > 16 ? 8 + rng() % (n.size() - 16) : rng() % n.size();
                    n[at] = std::isupper(static_cast<unsigned char>(n[at])) ? char(std::tolower(n[at]))
                            : std::islower(static_cast<unsigned char>(n[at])) ? char(std::toupper(n[at]))
                                                                              : char(n[at] == '1' ? '-' : '1');
                }
                auto it = want.find(n);
                EXPECT_EQ(m.IsDefined(n), it != want.end()) << n;
                EXPECT_EQ(m.View(n), it != want.end() ? it->second : "") << n;
            }
        }
    }
}

TEST(AmiStruct, StringIsSortedJson) {
    auto m =
        createAmiStruct("Event: Newstate\r\nChannel: SIP/<201>\r\nActionID: 7\r\nZ: \"q\"\r\n\r\n").value;
    EXPECT_EQ(m.String(),
              R"({"ActionID":"7","Channel":"SIP/\u003c201\u003e","Event":"Newstate","Z":"\"q\""})");
}

// The returned error converts to false when there is none.
TEST(AmiPatterns, Compile) {
    EXPECT_FALSE(PrepareAmiPatterns());
}

}  // namespace
}  // namespace quodex::ami
