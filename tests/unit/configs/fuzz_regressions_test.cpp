// Inputs the fuzz targets of tests/fuzz found to be mishandled, kept as cases.
#include <gtest/gtest.h>

#include <string>

#include "configs/config_file.hpp"

namespace quodex::configs {
namespace {

// Each level names the next one twice: the value of k0 doubles with every level, far beyond
// any real value, and the reader must give up with an error instead of building it (a re-read
// at run time would otherwise hold the process for ever and exhaust its memory).
std::string Doubling(int levels, const std::string& last) {
    std::string text = "[s]\n";
    for (int i = 0; i < levels; ++i)
        text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s%(k" + std::to_string(i + 1) +
                ")s\n";
    return text + "k" + std::to_string(levels) + " = " + last + "\n";
}

TEST(ConfigFuzzRegressions, ReferencesThatMultiplyAValueEndInAnError) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"forty doublings of a short value", Doubling(40, "xxxxxxxx")},
        {"three doublings of a 200 KB value", Doubling(3, std::string(200 * 1024, 'x'))},
    };
    for (const auto& c : cases) {
        auto file = ConfigFile::Parse(c.text);
        ASSERT_TRUE(file.ok()) << c.name;
        auto v = file.value.String("s", "k0");
        EXPECT_EQ(v.err.text(), "value longer than 1048576 bytes while unfolding variables") << c.name;
        EXPECT_TRUE(v.value.empty()) << c.name;
    }
}

TEST(ConfigFuzzRegressions, ValuesUnderTheLimitStillUnfold) {
    auto file = ConfigFile::Parse(Doubling(10, "ab"));
    ASSERT_TRUE(file.ok());
    auto v = file.value.String("s", "k0");
    ASSERT_TRUE(v.ok()) << v.err.text();
    std::string want;
    for (int i = 0; i < 1024; ++i) want += "ab";
    EXPECT_EQ(v.value, want);
}

}  // namespace
}  // namespace quodex::configs
