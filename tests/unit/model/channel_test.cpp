#include "activecalls/model/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "activecalls/model/channels.hpp"
#include "model_fixture.hpp"

namespace quodex::model {
namespace {

using namespace std::chrono;
using testing::MakeChannel;

// Sets the process time zone for one test and restores the previous one.
class ScopedTZ {
  public:
    explicit ScopedTZ(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTZ() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

const TimePoint kSample = sys_days{2024y / 3 / 5} + 10h + 20min + 30s + 123456000ns;

TEST(ChannelTest, GetReadsOnlyTextAndIsDefinedSeesEveryKind) {
    Channel ch{{"Channel", "SIP/100-1"}, {"update", 3LL}, {"starttime", kSample}};
    EXPECT_EQ(ch.Get("Channel"), "SIP/100-1");
    EXPECT_EQ(ch.Get("update"), "");
    EXPECT_EQ(ch.Get("starttime"), "");
    EXPECT_EQ(ch.Get("missing"), "");
    EXPECT_TRUE(ch.IsDefined("update"));
    EXPECT_FALSE(ch.IsDefined("missing"));
    EXPECT_EQ(ch.GetInt("update"), 3);
    EXPECT_EQ(ch.GetInt("Channel"), std::nullopt);
}

TEST(ChannelTest, GetGivesTheStoredTextWithoutACopy) {
    Channel ch{{"Channel", "SIP/100-1"}, {"update", 3LL}};
    const std::string_view name = ch.Get("Channel");
    EXPECT_EQ(name.data(), ch.Get("Channel").data());
    ch.Set("state", "Up");  // a key that sorts after it: the stored name stays where it is
    EXPECT_EQ(name.data(), ch.Get("Channel").data());
    EXPECT_EQ(name, "SIP/100-1");
    // Absent keys and other kinds read as the empty text.
    EXPECT_EQ(ch.Get("absent"), "");
    EXPECT_EQ(ch.Get("update"), "");
    EXPECT_EQ(ch.Text("absent"), std::nullopt);
    EXPECT_EQ(ch.Text("update"), std::nullopt);
    EXPECT_EQ(ch.Text("Channel"), "SIP/100-1");
}

TEST(ChannelTest, CopiesCompareByContentAndKeepKeyOrder) {
    Channel a{{"state", "Up"}, {"Channel", "SIP/1"}, {"update", 1LL}};
    Channel b{{"update", 1LL}, {"Channel", "SIP/1"}, {"state", "Up"}};
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.String(), R"({"Channel":"SIP/1","state":"Up","update":1})");
    b.Inc();
    EXPECT_FALSE(a == b);
    Channel c(a);
    EXPECT_TRUE(c == a);
    // A copy owns its texts, short or long.
    const std::string long_name = "Local/0170000201@from-internal-0000000a;2";
    a.Set("Channel", long_name);
    Channel d(a);
    a.Set("Channel", "SIP/2");
    EXPECT_EQ(d.Get("Channel"), long_name);
    d = a;
    EXPECT_TRUE(d == a);
    a.Set("state", std::string(60, 's'));
    EXPECT_FALSE(d == a);
    EXPECT_EQ(d.Get("state"), "Up");
}

// Keys are looked up by their length and first and last bytes before their whole text: keys
// that agree in all of those but one byte, or differ only in length, stay apart.
TEST(ChannelTest, KeysDifferingInOneByteOrInLengthAreDistinct) {
    const std::vector<std::string> keys = {
        "",
        "a",
        "b",
        "ab",
        "abc",
        "aXc",
        "Chan",
        "Channe",
        "Channel",
        "ChanneL",
        "Channel1",
        "Channel12",
        "CDR(recordingfile)",
        "CDR(recoXXingfile)",
        "CDR(recordingfile)+",
        std::string("k\0y", 3),
        std::string("k\0z", 3),
        "0123456789abcdef",
        "0123456X89abcdef",
    };
    Channel ch;
    for (std::size_t i = 0; i < keys.size(); ++i) ch.Set(keys[i], "v" + std::to_string(i));
    ASSERT_EQ(ch.values().size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(ch.Get(keys[i]), "v" + std::to_string(i)) << keys[i];
    EXPECT_FALSE(ch.IsDefined("Channel123"));
    EXPECT_FALSE(ch.IsDefined("CDR(recordingfilE)"));
    EXPECT_EQ(ch.Get("a key no record ever held"), "");

    // Whatever order they came in, the keys stay in ascending byte order.
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> held;
    for (const auto& e : ch.values()) held.push_back(*e.key);
    EXPECT_EQ(held, sorted);

    // Setting a key again replaces its value in place.
    ch.Set("Channel1", 5LL);
    EXPECT_EQ(ch.values().size(), keys.size());
    EXPECT_EQ(ch.GetInt("Channel1"), 5);
    EXPECT_EQ(ch.Get("Channel"), "v8");
}

// Records of different models are built on different threads at once, each with keys no record
// held before (many enough to make the shared key table grow several times meanwhile).
TEST(ChannelTest, RecordsBuiltOnSeveralThreadsKeepTheirOwnKeys) {
    constexpr int kThreads = 4;
    constexpr int kKeys = 300;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            Channel ch;
            for (int i = 0; i < kKeys; ++i) {
                // Keys shared by all threads and keys of this thread alone, interleaved.
                const std::string shared = "concurrent-key-" + std::to_string(i);
                const std::string own = "thread-" + std::to_string(t) + "-key-" + std::to_string(i);
                ch.Set(shared, static_cast<long long>(t));
                ch.Set(own, own);
                ch.Set("state", "Up");
            }
            for (int i = 0; i < kKeys; ++i) {
                const std::string own = "thread-" + std::to_string(t) + "-key-" + std::to_string(i);
                if (ch.GetInt("concurrent-key-" + std::to_string(i)) != t) ++wrong[t];
                if (ch.Get(own) != own) ++wrong[t];
            }
            if (ch.values().size() != 2 * kKeys + 1) ++wrong[t];
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

// A record keeps its values packed one after the other, each after a small header; texts of
// every length, all kinds, keys with large numbers, and changes that make a value longer or
// shorter in the middle must all read back as a plain map of the same writes would.
TEST(ChannelTest, PackedValuesReadBackAsAPlainMapAfterRandomWrites) {
    // Keys numbered past what two bytes hold take a longer header: first make sure the shared
    // key table has handed out that many numbers (a record per key keeps this quick).
    for (int i = 0; i < 66'000; ++i) {
        Channel scratch;
        scratch.Set("numbering-filler-" + std::to_string(i), 1LL);
    }
    const std::vector<std::string> keys = {
        "Channel", "Uniqueid", "Exten", "callid", "state", "update", "starttime",
        "wide-key-a", "wide-key-b", "wide-key-c", "zz-last", "AAA-first",
    };
    const std::vector<std::size_t> lengths = {0, 1, 3, 19, 20, 246, 247, 248, 249, 300, 70'000};
    std::mt19937 rng(1234);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int round = 0; round < 20; ++round) {
        Channel ch;
        std::map<std::string, ChannelValue> want;
        for (int step = 0; step < 200; ++step) {
            const std::string& key = keys[pick(keys.size())];
            switch (pick(5)) {
                case 0: {
                    const std::size_t n = lengths[pick(lengths.size())];
                    std::string text(n, static_cast<char>('a' + step % 26));
                    if (n > 0) text[n - 1] = '\0';  // any byte, zero too, belongs to a text
                    ch.Set(key, text);
                    want[key] = text;
                    break;
                }
                case 1: {
                    const long long n = static_cast<long long>(rng()) - (1LL << 40);
                    ch.Set(key, n);
                    want[key] = n;
                    break;
                }
                case 2: {
                    const TimePoint t = kSample + nanoseconds(rng());
                    ch.Set(key, t);
                    want[key] = t;
                    break;
                }
                case 3: {
                    // A text taken from the record itself, which the write may move.
                    const std::string& from = keys[pick(keys.size())];
                    const std::string copy(ch.Get(from));
                    ch.SetText(key, ch.Get(from));
                    want[key] = copy;
                    break;
                }
                case 4: {
                    ch.Inc();
                    const long long* n = want.count("update") ? std::get_if<long long>(&want["update"]) : nullptr;
                    want["update"] = n ? *n + 1 : 1LL;
                    break;
                }
            }
            using Pairs = std::vector<std::pair<std::string, ChannelValue>>;
            Pairs held;
            for (const auto& e : ch.values()) held.emplace_back(*e.key, e.value);
            ASSERT_TRUE(held == Pairs(want.begin(), want.end())) << "round " << round << " step " << step;
            for (const std::string& k : keys) {
                const auto it = want.find(k);
                const auto* text = it == want.end() ? nullptr : std::get_if<std::string>(&it->second);
                const auto* n = it == want.end() ? nullptr : std::get_if<long long>(&it->second);
                ASSERT_EQ(ch.Get(k), text ? std::string_view(*text) : std::string_view()) << k;
                ASSERT_EQ(ch.Text(k).has_value(), text != nullptr) << k;
                ASSERT_EQ(ch.GetInt(k), n ? std::optional<long long>(*n) : std::nullopt) << k;
                ASSERT_EQ(ch.IsDefined(k), it != want.end()) << k;
            }
            // The name has a shortcut of its own.
            ASSERT_EQ(ch.Name(), ch.Get("Channel"));
            ASSERT_EQ(ch.IsChannel(), ch.Text("Channel").has_value());
        }
        // A record built from the same values in another order is equal, and so is a copy; one
        // differing value makes them differ.
        Channel rebuilt;
        for (auto it = want.rbegin(); it != want.rend(); ++it) rebuilt.Set(it->first, it->second);
        EXPECT_TRUE(rebuilt == ch);
        EXPECT_EQ(rebuilt.String(), ch.String());
        Channel copy;
        copy.Set("Channel", std::string(500, 'x'));
        copy = ch;
        EXPECT_TRUE(copy == ch);
        copy.Set(keys[pick(keys.size())], "a value no write above makes");
        EXPECT_FALSE(copy == ch);
    }
}

// The named keys are the keys of their texts: whichever way a value is written, it reads back
// both ways, and shows under the text.
TEST(ChannelTest, NamedKeysAreTheKeysOfTheirTexts) {
    const std::pair<Key, std::string_view> named[] = {
        {Key::Channel, "Channel"},   {Key::state, "state"},
        {Key::update, "update"},     {Key::Uniqueid, "Uniqueid"},
        {Key::clidnum, "clidnum"},   {Key::clidname, "clidname"},
        {Key::AppDial, "AppDial"},   {Key::Exten, "Exten"},
        {Key::callid, "callid"},     {Key::firstClidnum, "firstClidnum"},
        {Key::firstClidname, "firstClidname"}, {Key::starttime, "starttime"},
    };
    ASSERT_EQ(std::size(named), std::size(kKeyTexts));
    for (const auto& [key, text] : named) {
        ASSERT_EQ(KeyName(key), text);
        Channel by_key, by_text;
        by_key.SetText(key, "value");
        by_text.Set(text, "value");
        EXPECT_TRUE(by_key == by_text) << text;
        EXPECT_EQ(by_text.Get(key), "value") << text;
        EXPECT_EQ(by_key.Get(text), "value") << text;
        EXPECT_TRUE(by_key.IsDefined(text) && by_text.IsDefined(key)) << text;
        EXPECT_EQ(by_key.String(), "{\"" + std::string(text) + "\":\"value\"}");
        by_key.Set(key, 5LL);
        EXPECT_EQ(by_key.GetInt(text), 5) << text;
        EXPECT_EQ(by_key.Text(key), std::nullopt) << "an integer is no text: " << text;
    }
}

TEST(ChannelTest, ChannelKindsFollowTheName) {
    struct Case {
        std::optional<ChannelValue> name;
        bool channel, local1, local2;
    } cases[] = {
        {ChannelValue("Local/200-00000001;1"), false, true, false},
        {ChannelValue("Local/200-00000001;2"), false, false, true},
        {ChannelValue("SIP/200-00000001"), true, false, false},
        {ChannelValue("SIP/200;1"), true, false, false},  // a ";1" ending alone is no Local half
        {ChannelValue(""), true, false, false},
        {ChannelValue(7LL), false, false, false},
        {std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        Channel ch;
        if (c.name) ch.Set("Channel", *c.name);
        std::string label = c.name ? ValueText(*c.name) : "<missing>";
        EXPECT_EQ(ch.IsChannel(), c.channel) << label;
        EXPECT_EQ(ch.IsLocal1(), c.local1) << label;
        EXPECT_EQ(ch.IsLocal2(), c.local2) << label;
    }
}

TEST(ChannelTest, IncCountsFromZeroWhenTheCounterIsMissingOrNotAnInteger) {
    Channel missing;
    missing.Inc();
    EXPECT_EQ(missing.GetInt("update"), 1);

    Channel text{{"update", "7"}};
    text.Inc();
    EXPECT_EQ(text.GetInt("update"), 1);

    Channel counted{{"update", 5LL}};
    counted.Inc();
    counted.Inc();
    EXPECT_EQ(counted.GetInt("update"), 7);
}

TEST(ChannelTest, StringSortsKeysByByteAndWritesEachKindInItsForm) {
    ScopedTZ tz("UTC0");
    Channel ch{{"state", "Up"},
               {"update", 2LL},
               {"Channel", "SIP/1<x>\"q\""},
               {"starttime", kSample},
               {"CDR(recordingfile)", "a.wav"},
               {"clidnum", "100"}};
    EXPECT_EQ(ch.String(),
              R"j({"CDR(recordingfile)":"a.wav","Channel":"SIP/1\u003cx\u003e\"q\"","clidnum":"100",)j"
              R"j("starttime":"2024-03-05T10:20:30.123456Z","state":"Up","update":2})j");
}

TEST(ChannelTest, TimesAreRFC3339InTheLocalOffsetWithTrimmedFraction) {
    struct Case {
        const char* tz;
        TimePoint t;
        const char* want;
    } cases[] = {
        {"UTC0", kSample, "2024-03-05T10:20:30.123456Z"},
        {"XST-2", kSample, "2024-03-05T12:20:30.123456+02:00"},
        {"YST+3:30", kSample, "2024-03-05T06:50:30.123456-03:30"},
        {"UTC0", sys_days{2024y / 3 / 5} + 10h, "2024-03-05T10:00:00Z"},
        {"UTC0", sys_days{2024y / 3 / 5} + 1ns, "2024-03-05T00:00:00.000000001Z"},
    };
    for (const auto& c : cases) {
        ScopedTZ tz(c.tz);
        EXPECT_EQ(FormatRFC3339Nano(c.t), c.want) << c.tz;
    }
}

TEST(ChannelTest, DeepEqualComparesIdentityThenContents) {
    auto a = MakeChannel("SIP/100-1", "100");
    auto same = MakeChannel("SIP/100-1", "100");
    auto other = MakeChannel("SIP/100-1", "101");
    EXPECT_TRUE(DeepEqual(a, a));
    EXPECT_TRUE(DeepEqual(a, same));
    EXPECT_FALSE(DeepEqual(a, other));
    EXPECT_FALSE(DeepEqual(a, nullptr));
    EXPECT_TRUE(DeepEqual(nullptr, nullptr));
    same->Set("update", 2);  // the change counter is part of the contents
    EXPECT_FALSE(DeepEqual(a, same));
}

TEST(ChannelTest, RemoveZombieCutsAtTheFirstAngleBracket) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"SIP/100-0000002a<ZOMBIE>", "SIP/100-0000002a"},
        {"SIP/100-0000002a<MASQ><ZOMBIE>", "SIP/100-0000002a"},
        {"SIP/100-0000002a", "SIP/100-0000002a"},
        {"<ZOMBIE>", ""},
        {std::string("SIP/\xff-1<x>"), std::string("SIP/\xff-1")},  // not valid UTF-8, still cut at "<"
    };
    for (const auto& c : cases) EXPECT_EQ(RemoveZombie(c.in), c.want) << c.in;
}

class ChannelsTest : public ::testing::Test {
  protected:
    ChannelPtr Add(const std::string& name) {
        auto ch = MakeChannel(name);
        list.Append(ch);
        return ch;
    }
    Channels list;
};

TEST_F(ChannelsTest, FindChannelStripsTheMasqueradeSuffixAndIgnoresCase) {
    Add("SIP/200-00000001");
    auto want = Add("SIP/100-0000002a");
    auto found = list.FindChannel("sip/100-0000002A<ZOMBIE>");
    ASSERT_TRUE(found.ok()) << found.err.text();
    EXPECT_EQ(found.value, want);
    EXPECT_EQ(found.index, 1);
}

// Only ASCII letters fold: bytes that differ from a letter's other case by the same bit (the
// neighbours of 'A'..'Z' and 'a'..'z', bytes above 127) do not, wherever in the name they stand.
TEST_F(ChannelsTest, FindChannelFoldsOnlyAsciiLetters) {
    struct Case {
        std::string stored, asked;
        bool found;
    } cases[] = {
        {"SIP/abcxyz-1", "sip/ABCXYZ-1", true},
        {"PJSIP/trunk-provider-0000ab12", "pjsip/TRUNK-PROVIDER-0000AB12", true},
        {"SIP/@-1", "SIP/`-1", false},
        {"SIP/[-1", "SIP/{-1", false},
        {"SIP/]^_-1", "SIP/}~\x7f-1", false},
        {"SIP/\xc1-1", "SIP/\xe1-1", false},
        {"PJSIP/very-long-name-\xc1", "PJSIP/VERY-LONG-NAME-\xe1", false},
        {"PJSIP/very-long-name-x", "PJSIP/very-long-name-", false},
    };
    for (const auto& c : cases) {
        Channels channels;
        auto ch = MakeChannel(c.stored);
        channels.Append(ch);
        auto found = channels.FindChannel(c.asked);
        EXPECT_EQ(found.ok(), c.found) << c.stored << " / " << c.asked;
        EXPECT_EQ(found.value, c.found ? ch : nullptr) << c.stored;
    }
}

TEST_F(ChannelsTest, FindChannelReturnsTheOlderOfTwoRecordsWithOneName) {
    auto older = Add("SIP/100-1");
    Add("SIP/100-1");
    auto found = list.FindChannel("SIP/100-1");
    EXPECT_EQ(found.value, older);
    EXPECT_EQ(found.index, 0);
}

TEST_F(ChannelsTest, FindChannelFailures) {
    Add("SIP/100-1");
    auto missing = list.FindChannel("SIP/100-2<ZOMBIE>");
    EXPECT_EQ(missing.err.text(), "(FindChannel) could not find any Channel with channelName = SIP/100-2");
    EXPECT_EQ(missing.index, -1);
    EXPECT_EQ(missing.value, nullptr);

    auto number = list.FindChannel(ChannelValue(42LL));
    EXPECT_EQ(number.err.text(), "(FindChannel) channelname = 42");
    EXPECT_EQ(number.index, -1);

    // A text held in the dynamic type is looked up as a name.
    EXPECT_TRUE(list.FindChannel(ChannelValue("sip/100-1")).ok());
}

TEST_F(ChannelsTest, FindLocal1FindsThePartnerOfASecondHalf) {
    Add("Local/100-0000001f;2");
    auto want = Add("Local/100-0000001F;1");
    auto found = list.FindLocal1("Local/100-0000001f;2");
    ASSERT_TRUE(found.ok()) << found.err.text();
    EXPECT_EQ(found.value, want);
    EXPECT_EQ(found.index, 1);
}

TEST_F(ChannelsTest, FindLocal1Failures) {
    Add("Local/100-0000001f;1");
    struct Case {
        std::string name, want;
    } cases[] = {
        {"Local/100-0000001f;1", "(FindLocal1) Local2Name = Local/100-0000001f;1"},
        {"SIP/100-0000001f;2", "(FindLocal1) Local2Name = SIP/100-0000001f;2"},
        {"Local/300-00000002;2", "(FindLocal1) could not find Local1 channel Local/300-00000002;1 "},
        {"Local/300-00000002<ZOMBIE>;2", "(FindLocal1) could not find Local1 channel Local/300-00000002 "},
    };
    for (const auto& c : cases) {
        auto found = list.FindLocal1(c.name);
        EXPECT_EQ(found.err.text(), c.want);
        EXPECT_EQ(found.index, -1);
    }
    EXPECT_EQ(list.FindLocal1(ChannelValue(9LL)).err.text(), "(FindLocal1) channelname = 9");
}

TEST_F(ChannelsTest, DeleteRemovesByPositionAndRefusesOutOfRange) {
    auto only = Add("SIP/100-1");
    EXPECT_EQ(list.Delete(1).text(), "(Delete) key index shouldn't be bigger than total Channels.");
    EXPECT_EQ(list.Delete(-1).text(), "(Delete) key index shouldn't be less than zero.");
    ASSERT_EQ(list.size(), 1u);

    EXPECT_FALSE(list.Delete(0));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(only->Get("Channel"), "SIP/100-1");  // a holder's record is untouched
}

TEST_F(ChannelsTest, DeleteKeepsTheOrderOfTheOthers) {
    Add("A");
    Add("B");
    Add("C");
    ASSERT_FALSE(list.Delete(1));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->Get("Channel"), "A");
    EXPECT_EQ(list[1]->Get("Channel"), "C");
}

// Records change their keys through whichever holder: the list finds them by what they hold now,
// and among several with one name the first in list order.
TEST_F(ChannelsTest, FindFollowsEveryChangeOfANameOrUniqueId) {
    auto a = Add("SIP/100-1");
    auto b = Add("SIP/100-1");
    auto c = Add("SIP/300-3");
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string name;
        ChannelPtr want;  // nullptr: not found
    } steps[] = {
        {"two records, one name", [] {}, "sip/100-1", a},
        {"the older renamed", [&] { a->Set("Channel", "SIP/200-2"); }, "SIP/100-1", b},
        {"found by its new name", [] {}, "SIP/200-2", a},
        {"renamed back: first in list order again", [&] { a->Set("Channel", "SIP/100-1"); }, "SIP/100-1", a},
        {"a name that is no text", [&] { a->Set("Channel", 7LL); }, "SIP/100-1", b},
        {"a whole record assigned", [&] { *c = Channel{{"Channel", "SIP/400-4"}}; }, "SIP/400-4", c},
        {"the old name is gone", [] {}, "SIP/300-3", nullptr},
        {"a unique id", [&] { b->Set("Uniqueid", "1700000000.5"); }, "1700000000.5", b},
        {"the unique id changes", [&] { b->Set("Uniqueid", "1700000000.6"); }, "1700000000.5", nullptr},
        {"the unique id changes through its named key", [&] { b->SetText(Key::Uniqueid, "1700000000.7"); },
         "1700000000.7", b},
        {"a record without a name matches the empty name", [] {}, "", a},
        // Names too long to be kept inside the value, replaced by others of the same length.
        {"a long name", [&] { a->Set("Channel", "Local/0170000201@from-internal-0000000a;1"); },
         "local/0170000201@FROM-internal-0000000a;1", a},
        {"a long name renamed", [&] { a->Set("Channel", "Local/0170000202@from-internal-0000000b;1"); },
         "Local/0170000201@from-internal-0000000a;1", nullptr},
        {"found by the new long name", [] {}, "Local/0170000202@from-internal-0000000b;1", a},
        {"renamed through its named key", [&] { a->Set(Key::Channel, "SIP/500-5"); }, "SIP/500-5", a},
    };
    for (const auto& s : steps) {
        s.change();
        auto found = list.FindChannel(s.name);
        EXPECT_EQ(found.value, s.want) << s.what;
        if (s.want) {
            int at = 0;
            while (list[static_cast<std::size_t>(at)] != s.want) ++at;
            EXPECT_EQ(found.index, at) << s.what;
        }
    }
}

// The same name asked again after each kind of change gets the answer a fresh search gives: the
// list remembers its last answer only until something a lookup sees has changed.
TEST_F(ChannelsTest, AskingTheSameNameAgainFollowsEveryChange) {
    auto a = Add("SIP/100-1");
    auto b = Add("SIP/100-1");
    auto c = Add("SIP/300-3");
    auto newer = Add("SIP/100-1");
    const std::string name = "SIP/100-1";
    struct Step {
        const char* what;
        std::function<void()> change;
        ChannelPtr want;  // nullptr: not found
    } steps[] = {
        {"nothing changed", [] {}, a},
        {"another key of the found record", [&] { a->Set("state", "Up"); }, a},
        {"the found record renamed", [&] { a->Set("Channel", "SIP/200-2"); }, b},
        {"an older record renamed to the name", [&] { a->Set("Channel", "SIP/100-1"); }, a},
        {"the found record's name in other letter case", [&] { a->Set("Channel", "sip/100-1"); }, a},
        {"the found record removed", [&] { ASSERT_FALSE(list.Delete(0)); }, b},
        {"a record added with the name", [&] { Add("SIP/100-1"); }, b},
        {"a whole record assigned another name", [&] { *b = Channel{{"Channel", "SIP/800-8"}}; }, newer},
        {"a unique id equal to the name, on an older record", [&] { c->Set("Uniqueid", "SIP/100-1"); }, c},
        {"the unique id changed", [&] { c->Set("Uniqueid", "1700000000.1"); }, newer},
        {"a whole record assigned the name", [&] { *b = Channel{{"Channel", "SIP/100-1"}}; }, b},
        {"no record has the name", [&] {
             *b = Channel{{"Channel", "SIP/800-8"}};
             while (list.size() > 2) ASSERT_FALSE(list.Delete(2));
         }, nullptr},
    };
    for (const auto& s : steps) {
        s.change();
        auto found = list.FindChannel(name);
        EXPECT_EQ(found.value, s.want) << s.what;
        if (s.want) {
            int at = 0;
            while (list[static_cast<std::size_t>(at)] != s.want) ++at;
            EXPECT_EQ(found.index, at) << s.what;
        }
        // Asked twice in a row: the second answer is the first.
        EXPECT_EQ(list.FindChannel(name).value, found.value) << s.what;
    }
    // Slots renumbered by compaction after many removals: the answer moves with its record.
    for (int i = 0; i < 200; ++i) Add("SIP/filler-" + std::to_string(i));
    auto last = Add("SIP/last");
    ASSERT_EQ(list.FindChannel("SIP/last").value, last);
    while (list.size() > 1) ASSERT_FALSE(list.Delete(0));
    auto found = list.FindChannel("SIP/last");
    EXPECT_EQ(found.value, last);
    EXPECT_EQ(found.index, 0);
}

// Removal in any order, through many compactions: positions, the records at them and lookups
// stay those of a plain vector.
TEST_F(ChannelsTest, PositionsStayThoseOfAPlainListThroughRemovals) {
    std::vector<std::string> plain;
    for (int i = 0; i < 300; ++i) {
        plain.push_back("SIP/" + std::to_string(i));
        Add(plain.back());
    }
    unsigned seed = 7;
    int late = 0;
    while (!plain.empty()) {
        seed = seed * 1103515245u + 12345u;
        const int at = static_cast<int>((seed >> 8) % plain.size());
        ASSERT_FALSE(list.Delete(at));
        plain.erase(plain.begin() + at);
        if (plain.size() % 17 == 0 && late++ < 10) {
            Add("SIP/late");
            plain.push_back("SIP/late");
        }
        ASSERT_EQ(list.size(), plain.size());
        for (std::size_t i = 0; i < plain.size(); i += 13) {
            EXPECT_EQ(list[i]->Get("Channel"), plain[i]);
            auto found = list.FindChannel(plain[i]);
            const auto first = std::find(plain.begin(), plain.end(), plain[i]) - plain.begin();
            EXPECT_EQ(found.index, first) << plain[i];
        }
    }
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.FindChannel("SIP/late").ok());
}

// A record may sit in several lists, and twice in one: each follows its renames, also after
// the list it joined first let it go.
TEST(ChannelsListsTest, ARecordInSeveralListsIsFoundByItsNameInEach) {
    auto ch = MakeChannel("SIP/100-1");
    auto first = std::make_unique<Channels>();
    Channels second;
    first->Append(MakeChannel("SIP/other"));
    first->Append(ch);
    second.Append(ch);
    second.Append(ch);

    ch->Set("Channel", "SIP/200-2");
    for (const Channels* list : {first.get(), &second}) {
        EXPECT_FALSE(list->FindChannel("SIP/100-1").ok());
        EXPECT_EQ(list->FindChannel("SIP/200-2").value, ch);
    }
    EXPECT_EQ(first->FindChannel("SIP/200-2").index, 1);

    ASSERT_FALSE(first->Delete(1));
    ch->Set("Channel", "SIP/300-3");
    EXPECT_FALSE(first->FindChannel("SIP/300-3").ok());
    EXPECT_EQ(second.FindChannel("SIP/300-3").index, 0);
    ASSERT_FALSE(second.Delete(0));
    ch->Set("Channel", "SIP/400-4");
    EXPECT_EQ(second.FindChannel("SIP/400-4").index, 0);
    EXPECT_FALSE(second.FindChannel("SIP/300-3").ok());

    // A list that goes away first lets its records go.
    first->Append(ch);
    first.reset();
    ch->Set("Channel", "SIP/500-5");
    EXPECT_EQ(second.FindChannel("SIP/500-5").value, ch);
}

TEST_F(ChannelsTest, StringIsAnArrayOfRecords) {
    EXPECT_EQ(list.String(), "[]");
    list.Append(std::make_shared<Channel>(Channel{{"Channel", "A"}}));
    list.Append(std::make_shared<Channel>(Channel{{"update", 2LL}}));
    EXPECT_EQ(list.String(), R"([{"Channel":"A"},{"update":2}])");
}

}  // namespace
}  // namespace quodex::model
