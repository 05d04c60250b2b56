#pragma once
// A real call model, users file, settings and AMI command queue wired into the channel and
// segment handlers, with a CDR executor that records what it is handed.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/ami/command_queue.hpp"
#include "activecalls/cdr/cdr_executor.hpp"
#include "activecalls/events/channel_handlers.hpp"
#include "activecalls/events/handler_context.hpp"
#include "activecalls/events/segment_handlers.hpp"
#include "activecalls/model/call_model.hpp"
#include "configs/settings.hpp"
#include "configs/users_config.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quodex::events::testing {

class RecordingCdr final : public cdr::CdrExecutor {
  public:
    void ExecSqlStmts(model::KivoCall call) override { executed.push_back(std::move(call)); }
    void PrintDelayCDRData(model::KivoSegment segment, model::KivoCall call) override {
        delayed.emplace_back(std::move(segment), std::move(call));
    }

    std::vector<model::KivoCall> executed;
    std::vector<std::pair<model::KivoSegment, model::KivoCall>> delayed;
};

using Headers = std::initializer_list<std::pair<std::string, std::string>>;

// The message the dispatcher would build from these headers on the wire.
inline ami::AmiStruct Ami(Headers headers) {
    std::string wire;
    for (const auto& [name, value] : headers) wire.append(name).append(": ").append(value).append("\r\n");
    wire.append("\r\n");
    auto parsed = ami::createAmiStruct(wire);
    EXPECT_FALSE(parsed.err) << parsed.err.text();
    return parsed.value;
}

// The wire text of the Hangup that the hang-up primitive queues for `name`.
inline std::string HangupText(const std::string& name) {
    return "Action: Hangup\r\nChannel: " + name + "\r\nActionID: Kivo-Hangup-" + name + "\r\n\r\n";
}

inline std::string GetvarText(const std::string& name, const std::string& variable) {
    return "Action: Getvar\r\nChannel: " + name + "\r\nVariable: " + variable + "\r\nActionID: " + name +
           "\r\n\r\n";
}

class HandlerTest : public ::testing::Test {
  protected:
    HandlerTest() : settings_((dir_.path() / "quodex.cfg").string()) {
        for (const char* f : {"images", "css", "js", "php", "templates"}) dir_.Mkdir(std::string("web/") + f);
        auto users = dir_.Write("users.cfg",
                                "[100]\nExtension = 100\n[200]\nExtension = 200\n"
                                "[201]\nExtension = 201\n[202]\nExtension = 202\n");
        EXPECT_FALSE(users_.Read(users.string()));
        Configure("");
    }

    // Re-reads the main configuration with `flavour` lines in its main section.
    void Configure(const std::string& flavour, const std::string& table = "cdr") {
        dir_.Write("quodex.cfg", "[Quodex]\nBaseDir = " + (dir_.path() / "web").string() +
                                     "\nUsersConfFile = /u.cfg\n" + flavour +
                                     "\n[MysqlCdr]\nTable = " + table + "\n");
        ASSERT_FALSE(settings_.ReadQuodexConfig());
        (void)settings_.ReadActiveCallsConfig();  // no AMI section: only the flavour and CDR values matter
        log_.Take();
    }

    // Creates the record through the Newchannel handler and returns it.
    model::ChannelPtr NewChannel(const std::string& name, const std::string& clidnum,
                                 const std::string& clidname = "", const std::string& state = "Up") {
        EXPECT_FALSE(handlers_.processNewChannel(Ami({{"Event", "Newchannel"},
                                                      {"Channel", name},
                                                      {"ChannelStateDesc", state},
                                                      {"CallerIDNum", clidnum},
                                                      {"CallerIDName", clidname},
                                                      {"Uniqueid", "uid-" + name}})));
        auto found = model_.CurrentChannels.FindChannel(name);
        EXPECT_TRUE(found.ok()) << name;
        return found.value;
    }

    Error Hangup(const std::string& name) {
        return handlers_.processHangup(Ami({{"Event", "Hangup"}, {"Channel", name}, {"Cause", "16"}}));
    }

    // Every action text queued so far, in order.
    std::vector<std::string> Actions() {
        std::vector<std::string> out;
        while (auto text = commands_.TryPop()) out.push_back(std::move(*text));
        return out;
    }

    // The stored call at `pos` (changes through it reach the model).
    model::KivoCall& Call(std::size_t pos = 0) { return model_.calls[pos]; }

    quodex::testing::TempDir dir_;
    quodex::testing::LogCapture log_;
    configs::Settings settings_;
    configs::UsersConfig users_;
    model::CallModel model_;
    ami::AmiCommandQueue commands_{64};
    RecordingCdr cdr_;
    std::vector<std::string> pushed_;
    HandlerContext ctx_{model_,
                        users_,
                        settings_,
                        commands_,
                        nullptr,
                        cdr_,
                        [this](const std::string& called, const std::string& calling, const std::string& id) {
                            pushed_.push_back(called + " " + calling + " " + id);
                        }};
    ChannelHandlers handlers_{ctx_};
    SegmentHandlers segment_handlers_{ctx_};
};

}  // namespace quodex::events::testing
