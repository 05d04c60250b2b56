#pragma once
// Shared helpers of the call-model tests: channel records shaped like the ones the Newchannel
// handling creates, and a real users file that makes 100, 200, 201 and 202 extensions.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/model/channel.hpp"
#include "configs/users_config.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quodex::model::testing {

inline ChannelPtr MakeChannel(const std::string& name, const std::string& clidnum = "",
                              const std::string& clidname = "", const std::string& state = "Down") {
    auto ch = std::make_shared<Channel>();
    ch->Set("Channel", name);
    ch->Set("clidnum", clidnum);
    ch->Set("clidname", clidname);
    ch->Set("state", state);
    ch->Set("callid", "uid-" + name);
    ch->Set("update", 1);
    return ch;
}

inline ami::AmiStruct Event(const std::string& event, const std::string& channel) {
    ami::AmiStruct m;
    m.Set("Event", event);
    m.Set("Channel", channel);
    return m;
}

class UsersFile {
  public:
    UsersFile() {
        auto path = dir_.Write("users.cfg",
                               "[100]\nExtension = 100\n[200]\nExtension = 200\n"
                               "[201]\nExtension = 201\n[202]\nExtension = 202\n");
        quodex::testing::LogCapture quiet;  // the read logs where the file is
        Error err = users_.Read(path.string());
        EXPECT_FALSE(err) << err.text();
    }
    const configs::UsersConfig& users() const { return users_; }

  private:
    quodex::testing::TempDir dir_;
    configs::UsersConfig users_;
};

// Asserts that t lies within [before, now].
inline void ExpectBetween(TimePoint t, TimePoint before) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, std::chrono::system_clock::now());
}

}  // namespace quodex::model::testing
