// The keys the mobile app shares with this server, read from section "WebSocket".
#include <gtest/gtest.h>

#include "configs/settings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quodex::configs {
namespace {

using quodex::testing::LogCapture;
using quodex::testing::TempDir;
using Lines = std::vector<std::string>;

// Exactly the required length; one more character, as in the "x" case below, gets it refused.
const std::string kNonce = "0123456789abcdef0123456789ABCDEF";  // 32
const std::string kSalt = "abcdefghij0123456789";               // 20

class WebsocketNonceTest : public ::testing::Test {
  protected:
    // ReadQuodexConfig checks BaseDir for its folders, so they must exist before Read can reach
    // the WebSocket section.
    WebsocketNonceTest() : settings_((dir_.path() / "quodex.cfg").string()) {
        for (const char* f : {"images", "css", "js", "php", "templates"}) dir_.Mkdir(std::string("web/") + f);
    }
    // Reads the file with `ws` as the WebSocket section; returns what that read logged.
    Lines Read(const std::string& ws) {
        dir_.Write("quodex.cfg", "[Quodex]\nBaseDir = " + (dir_.path() / "web").string() +
                                     "\nUsersConfFile = /u.cfg\n[WebSocket]\n" + ws);
        EXPECT_FALSE(settings_.ReadQuodexConfig());
        // Drops the lines of the main read, so that only those of ReadWebsocketConfig are
        // returned.
        log_.Take();
        settings_.ReadWebsocketConfig();
        return log_.Take();
    }

    TempDir dir_;
    Settings settings_;
    LogCapture log_;
};

TEST_F(WebsocketNonceTest, KeysOfTheRightLengthAreTaken) {
    // The two keys are judged independently: one of the wrong length is logged and left empty
    // while the other is still taken. An absent or empty key also ends up empty, but without a log
    // line.
    const struct {
        std::string ws;
        std::string nonce, salt;
        Lines logged;
    } cases[] = {
        {"", "", "", {}},
        {"MobileNonce =\nMobileNonceSalt =\n", "", "", {}},
        {"MobileNonce = " + kNonce + "\nMobileNonceSalt = " + kSalt + "\n", kNonce, kSalt, {}},
        {"MobileNonce = " + kNonce + "x\nMobileNonceSalt = " + kSalt + "\n",
         "",
         kSalt,
         {"WebSocket: MobileNonce must have 32 characters; not used"}},
        {"MobileNonce = " + kNonce + "\nMobileNonceSalt = short\n",
         kNonce,
         "",
         {"WebSocket: MobileNonceSalt must have 20 characters; not used"}},
        {"MobileNonceSalt = " + kSalt + "\n", "", kSalt, {}},
    };
    for (const auto& c : cases) {
        // Read has to run first, since the next two checks look at the snapshot it publishes.
        EXPECT_EQ(Read(c.ws), c.logged) << c.ws;
        EXPECT_EQ(settings_.websocket()->MobileNonce, c.nonce) << c.ws;
        EXPECT_EQ(settings_.websocket()->MobileNonceSalt, c.salt) << c.ws;
    }
}

TEST_F(WebsocketNonceTest, AReloadReplacesTheKeys) {
    Read("MobileNonce = " + kNonce + "\nMobileNonceSalt = " + kSalt + "\n");
    auto before = settings_.websocket();
    // Leaves MobileNonce out, which must clear it rather than keep the earlier key. The new salt
    // has 20 digits and so passes the length check.
    Read("MobileNonceSalt = 98765432109876543210\n");
    EXPECT_EQ(settings_.websocket()->MobileNonce, "");
    EXPECT_EQ(settings_.websocket()->MobileNonceSalt, "98765432109876543210");
    EXPECT_EQ(before->MobileNonce, kNonce) << "a snapshot in use keeps its values";
}

}  // namespace
}  // namespace quodex::configs
