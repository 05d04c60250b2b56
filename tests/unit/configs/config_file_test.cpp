/*
 * Feeds small configuration texts to ConfigFile::Parse and checks what String, Bool and Int then
 * return, including the exact error texts. Syntax errors surface from Parse, while unknown names,
 * reference cycles and failed conversions surface only when a value is read, so the tests of reads
 * parse first and then look at the getter's result. Results carry ok(), value and err. Most tests
 * walk a table of cases, and each test builds its own objects, so they share no state and can run
 * in any order. The last test takes the same path through files in a temporary directory.
 */
#include "configs/config_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quodex::configs {
namespace {

// One row of the table below: String(section, key) on the parsed text must give want. The name
// only labels a failure.
struct ValueCase {
    std::string name;
    std::string text;
    std::string section;
    std::string key;
    std::string want;
};

TEST(ConfigFile, ReadsValuesByTheSyntaxRules) {
    // A comment marker counts only after white space, so "a = x #c" gives x while "a = x;y#z"
    // stays whole. The first separator in the line splits key from value, so "a:b=c" is key a with
    // value b=c. A bare line after an option is stripped, trimmed and joined to the value with a
    // newline. References unfold repeatedly: "%(b)s!" becomes "<%(c)s>!" and then "<z>!". Text
    // that does not form a reference, such as "%(a b)s", is left alone.
    const ValueCase cases[] = {
        {"later duplicate wins across separators", "[Quodex]\nListenPort: 80\nListenPort = 8080\n", "Quodex",
         "ListenPort", "8080"},
        {"inline comment after blank", "[AMI]\nManagerHost = 10.0.0.5 ; the exchange\n", "AMI", "ManagerHost",
         "10.0.0.5"},
        {"inline comment after tab", "[s]\na = x\t;c\n", "s", "a", "x"},
        {"hash comment after blank", "[s]\na = x #c\n", "s", "a", "x"},
        {"hash comment after tab", "[s]\na = x\t#c\n", "s", "a", "x"},
        {"markers need white space before them", "[s]\na = x;y#z\n", "s", "a", "x;y#z"},
        {"comment right after the separator", "[s]\na = ;x\n", "s", "a", ""},
        {"double quotes removed", "[MysqlCdr]\nTable = \"cdr\"\n", "MysqlCdr", "Table", "cdr"},
        {"all quote characters at both ends removed", "[s]\na = \"'x'\"\n", "s", "a", "x"},
        {"unbalanced quote removed", "[s]\na = \"x\n", "s", "a", "x"},
        {"inner quotes kept", "[s]\na = say \"hi\" now\n", "s", "a", "say \"hi\" now"},
        {"continuation line", "[Quodex]\nBaseDir = /srv/web\nYeastar\n", "Quodex", "BaseDir",
         "/srv/web\nYeastar"},
        {"continuation is comment-stripped and trimmed", "[s]\na = 1\n   two ; note  \n  three\n", "s", "a",
         "1\ntwo\nthree"},
        {"colon before equals", "[s]\na:b=c\n", "s", "a", "b=c"},
        {"equals before colon", "[s]\na=b:c\n", "s", "a", "b:c"},
        {"url value", "[s]\nurl = http://pbx:8088/x\n", "s", "url", "http://pbx:8088/x"},
        {"key and value trimmed", "[s]\n \t key   =   value  \r\n", "s", "key", "value"},
        {"section name trimmed", "[ AMI ]\nx = 1\n", "AMI", "x", "1"},
        {"options before the first section", "x = 1\n[s]\ny = 2\n", "DEFAULT", "x", "1"},
        {"explicit DEFAULT section", "[DEFAULT]\nx = 1\n", "DEFAULT", "x", "1"},
        {"comment lines skipped", "[s]\n# a = 1\n; a = 2\nrem a = 3\nREM a = 4\n\na = 5\n", "s", "a", "5"},
        {"empty value", "[s]\na =\n", "s", "a", ""},
        {"reference to same section", "[s]\nhost = pbx\nurl = http://%(host)s/\n", "s", "url", "http://pbx/"},
        {"reference falls back to DEFAULT", "port = 80\n[s]\nurl = :%(port)s\n", "s", "url", ":80"},
        {"own section wins over DEFAULT", "host = a\n[s]\nhost = b\nurl = %(host)s\n", "s", "url", "b"},
        {"every occurrence replaced", "[s]\nx = 1\ny = %(x)s-%(x)s\n", "s", "y", "1-1"},
        {"nested references", "[s]\na = %(b)s!\nb = <%(c)s>\nc = z\n", "s", "a", "<z>!"},
        {"reference name characters", "[s]\nmy.key-1_A = v\nx = %(my.key-1_A)s\n", "s", "x", "v"},
        {"malformed references stay text", "[s]\nx = %(a b)s 100% %()s %(x\n", "s", "x",
         "%(a b)s 100% %()s %(x"},
        {"quotes removed after unfolding", "[s]\nq = v\nx = \"%(q)s\"\n", "s", "x", "v"},
    };
    for (const auto& c : cases) {
        auto file = ConfigFile::Parse(c.text);
        // A parse failure leaves nothing meaningful to read, so the assertion ends the whole test
        // here and later rows do not run.
        ASSERT_TRUE(file.ok()) << c.name << ": " << file.err.text();
        auto got = file.value.String(c.section, c.key);
        EXPECT_TRUE(got.ok()) << c.name << ": " << got.err.text();
        EXPECT_EQ(got.value, c.want) << c.name;
    }
}

// The second [s] header reopens the section, so c is found under s, while b, written under [t]
// between the two headers, must not leak into it.
TEST(ConfigFile, RepeatedSectionKeepsAllItsOptions) {
    auto file = ConfigFile::Parse("[s]\na = 1\n[t]\nb = 2\n[s]\nc = 3\n");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.value.String("s", "c").value, "3");
    EXPECT_FALSE(file.value.String("s", "b").ok());
}

// A bare line continues a value only when an option precedes it in the same section, so the new
// header [t] ends the chance to continue a. The error quotes the line after trimming: "  lonely
// word  " is reported as "lonely word". An empty key and an unclosed header are rejected the same
// way.
TEST(ConfigFile, RejectsLinesThatAreNeitherOptionNorContinuation) {
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {"xyz\n", "could not parse line: xyz"},
        {"[s]\n  lonely word  \n", "could not parse line: lonely word"},
        {"x = 1\nxyz\n", "could not parse line: xyz"},  // no continuation outside sections
        {"[s]\na = 1\n[t]\nxyz\n", "could not parse line: xyz"},
        {"[s]\n=x\n", "could not parse line: =x"},
        {"[s\n", "could not parse line: [s"},
    };
    for (const auto& c : cases) {
        auto file = ConfigFile::Parse(c.text);
        EXPECT_EQ(file.err.text(), c.want) << c.text;
    }
}

TEST(ConfigFile, ReadErrors) {
    // Each key refers to the next, from k0 up to k200, and k201 holds the plain text. Reading k0
    // therefore takes 201 replacements, one more than the limit of 200, and reading k1 takes
    // exactly 200.
    std::string chain = "[s]\n";
    for (int i = 0; i < 201; ++i)
        chain += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
    chain += "k201 = end\n";

    // Section and option names are case-sensitive. A reference is looked up in its own section and
    // then in DEFAULT, not in other sections, so %(x)s in [s] does not see the x of [t].
    const struct {
        std::string text;
        std::string section;
        std::string key;
        std::string want;
    } cases[] = {
        {"[s]\na = 1\n", "t", "a", "section not found: t"},
        {"[s]\na = 1\n", "S", "a", "section not found: S"},
        {"[s]\na = 1\n", "s", "A", "option not found: A"},
        {"[s]\nRemoteHost = x\n", "s", "RemoteHost", "option not found: RemoteHost"},
        {"a = 1\n[s]\n", "s", "a", "option not found: a"},  // plain reads do not fall back to DEFAULT
        {"[s]\na = %(nope)s\n", "s", "a", "option not found: nope"},
        {"[t]\nx = 1\n[s]\na = %(x)s\n", "s", "a", "option not found: x"},
        {"[s]\na = %(b)s\nb = %(a)s\n", "s", "a",
         "possible cycle while unfolding variables: max depth of 200 reached"},
        {"[s]\na = <%(a)s>\n", "s", "a",
         "possible cycle while unfolding variables: max depth of 200 reached"},
        {chain, "s", "k0", "possible cycle while unfolding variables: max depth of 200 reached"},
    };
    for (const auto& c : cases) {
        auto file = ConfigFile::Parse(c.text);
        // Even the cyclic texts must parse, because references are unfolded when a value is read
        // and not while parsing.
        ASSERT_TRUE(file.ok()) << c.text;
        auto got = file.value.String(c.section, c.key);
        EXPECT_EQ(got.err.text(), c.want) << c.section << "/" << c.key;
        // A failed read hands back no partly unfolded text.
        EXPECT_EQ(got.value, "");
    }
    // 200 rounds are allowed: the same chain read one link further down resolves.
    auto file = ConfigFile::Parse(chain);
    EXPECT_EQ(file.value.String("s", "k1").value, "end");
}

TEST(ConfigFile, Booleans) {
    const struct {
        std::string value;
        bool want;
    } words[] = {
        {"1", true},      {"t", true},  {"T", true},   {"true", true},  {"TRUE", true}, {"y", true},
        {"Yes", true},    {"on", true}, {"ON", true},  {"'yes'", true}, {"0", false},   {"f", false},
        {"False", false}, {"n", false}, {"NO", false}, {"off", false},  {"Off", false},
    };
    // Case does not matter, and quotes are removed before the word is compared, so 'yes' in quotes
    // is true.
    for (const auto& w : words) {
        auto file = ConfigFile::Parse("[s]\nb = " + w.value + "\n");
        auto got = file.value.Bool("s", "b");
        EXPECT_TRUE(got.ok()) << w.value << ": " << got.err.text();
        EXPECT_EQ(got.value, w.want) << w.value;
    }
    // The whole word must match: "yess" and "o" fail although they resemble yes and on, and 2 does
    // not count as true.
    for (std::string bad : {"maybe", "2", "yess", "o", ""}) {
        auto file = ConfigFile::Parse("[s]\nb = " + bad + "\n");
        EXPECT_EQ(file.value.Bool("s", "b").err.text(), "could not parse bool value: " + bad);
    }
    auto file = ConfigFile::Parse("[s]\n");
    // A missing option keeps its own error instead of being reported as a bad boolean, so callers
    // can tell the two apart.
    EXPECT_EQ(file.value.Bool("s", "b").err.text(), "option not found: b");
}

TEST(ConfigFile, Integers) {
    // A sign and leading zeros are accepted, and quotes are removed before conversion.
    const struct {
        std::string value;
        long long want;
    } good[] = {{"0", 0}, {"42", 42}, {"-7", -7}, {"+3", 3}, {"007", 7}, {"\"12\"", 12}};
    for (const auto& g : good) {
        auto got = ConfigFile::Parse("[s]\ni = " + g.value + "\n").value.Int("s", "i");
        EXPECT_TRUE(got.ok()) << g.value << ": " << got.err.text();
        EXPECT_EQ(got.value, g.want) << g.value;
    }
    // The whole value must be one decimal number, so "1.5", "5 5" and "0x10" fail instead of
    // yielding their leading digits. The last entry has twenty digits, beyond the 64-bit range,
    // and must be an error rather than a clamped number.
    for (std::string bad :
         {"", "yes", "1.5", "0x10", "5 5", "+", "-", "+-1", "1e3", "99999999999999999999"}) {
        auto got = ConfigFile::Parse("[s]\ni = " + bad + "\n").value.Int("s", "i");
        EXPECT_FALSE(got.ok()) << bad;
        // The value stays 0 on failure, which equals a valid reading of "0", so only ok() tells
        // them apart.
        EXPECT_EQ(got.value, 0) << bad;
    }
}

TEST(ConfigFile, HasSection) {
    // A header alone creates its section, even with no options under it, and the blanks inside "[
    // 202 ]" are not part of the name.
    auto file = ConfigFile::Parse("[201]\n[ 202 ]\nName = x\n").value;
    EXPECT_TRUE(file.HasSection("201"));
    EXPECT_TRUE(file.HasSection("202"));
    EXPECT_FALSE(file.HasSection("203"));
    EXPECT_FALSE(file.HasSection("DEFAULT"));  // nothing was written before the first section
}

TEST(ConfigFile, LoadsFilesAndReportsWhyNot) {
    quodex::testing::TempDir dir;
    // The option b has no comment after it, so its value is 2 only if the carriage return is
    // trimmed along with the line end.
    auto path = dir.Write("a.cfg", "[s]\r\na = 1 ; windows line ends\r\nb = 2\r\n").string();
    auto file = ConfigFile::Load(path);
    ASSERT_TRUE(file.ok()) << file.err.text();
    EXPECT_EQ(file.value.String("s", "a").value, "1");
    EXPECT_EQ(file.value.String("s", "b").value, "2");

    auto missing = (dir.path() / "none.cfg").string();
    EXPECT_EQ(ConfigFile::Load(missing).err.text(), "open " + missing + ": no such file or directory");
    // ReadConfigurationFile puts its own prefix before the error that Load or the parser gives,
    // and the rest of the text stays unchanged.
    EXPECT_EQ(ReadConfigurationFile(missing).err.text(),
              "Error in reading the configuration file: open " + missing + ": no such file or directory");
    auto bad = dir.Write("bad.cfg", "[s]\nxyz\n").string();
    EXPECT_EQ(ReadConfigurationFile(bad).err.text(),
              "Error in reading the configuration file: could not parse line: xyz");
    EXPECT_TRUE(ReadConfigurationFile(path).ok());
}

}  // namespace
}  // namespace quodex::configs
