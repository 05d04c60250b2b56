#pragma once
// A live call model with real collaborators for the call-list handlers: a users file making 201,
// 202 and 203 extensions, settings read from a main configuration file, a command queue whose
// action texts the tests read back, and an update publisher with one subscriber.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/ami/command_queue.hpp"
#include "activecalls/cdr/cdr_executor.hpp"
#include "activecalls/events/call_handlers.hpp"
#include "activecalls/events/handler_context.hpp"
#include "activecalls/model/call_model.hpp"
#include "activecalls/model/model_reader.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "configs/settings.hpp"
#include "configs/users_config.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quodex::events::testing {

// The handlers under test never run CDR statements themselves; anything that does is a fault.
class NoCdr final : public cdr::CdrExecutor {
  public:
    void ExecSqlStmts(model::KivoCall) override { ADD_FAILURE() << "ExecSqlStmts from a call handler"; }
    void PrintDelayCDRData(model::KivoSegment, model::KivoCall) override {
        ADD_FAILURE() << "PrintDelayCDRData from a call handler";
    }
};

// An AMI message from "Header: value" pairs, as the dispatcher would hand it over.
inline ami::AmiStruct Msg(std::initializer_list<std::pair<std::string, std::string>> headers) {
    ami::AmiStruct m;
    for (const auto& [name, value] : headers) m.Set(name, value);
    return m;
}

class CallEventsTest : public ::testing::Test {
  protected:
    CallEventsTest() : settings_((dir_.path() / "quodex.cfg").string()) {
        auto users = dir_.Write("users.cfg",
                                "[201]\nExtension = 201\n[202]\nExtension = 202\n[203]\nExtension = 203\n");
        quodex::testing::LogCapture quiet;
        Error err = users_.Read(users.string());
        EXPECT_FALSE(err) << err.text();
        ReadSettings(false);
        queues_ = publisher_.Subscribe(configs::WebsocketSettings{});
    }

    // Re-reads the main configuration with the Asterisk 6 flavour on or off.
    void ReadSettings(bool asterisk6) {
        for (const char* f : {"images", "css", "js", "php", "templates"}) dir_.Mkdir(std::string("web/") + f);
        dir_.Write("quodex.cfg", "[Quodex]\nBaseDir = " + (dir_.path() / "web").string() +
                                     "\nUsersConfFile = users.cfg\nAsterisk6 = " +
                                     (asterisk6 ? "true" : "false") + "\n[MysqlCdr]\nTable = cdr\n");
        quodex::testing::LogCapture quiet;
        ASSERT_FALSE(settings_.ReadQuodexConfig());
        (void)settings_.ReadActiveCallsConfig();
    }

    // A tracked channel record shaped like the ones the Newchannel handling creates.
    model::ChannelPtr Track(const std::string& name, const std::string& clidnum = "",
                            const std::string& clidname = "", const std::string& state = "Down",
                            const std::string& exten = "") {
        auto ch = std::make_shared<model::Channel>();
        ch->Set("Channel", name);
        ch->Set("Exten", exten);
        ch->Set("clidnum", clidnum);
        ch->Set("clidname", clidname);
        ch->Set("state", state);
        ch->Set("callid", "uid-" + name);
        ch->Set("update", 1);
        model_.CurrentChannels.Append(ch);
        return ch;
    }

    Error Dial(const std::string& source, const std::string& destination,
               const std::string& dialstring = "") {
        auto m = Msg(
            {{"Event", "Dial"}, {"SubEvent", "Begin"}, {"Channel", source}, {"Destination", destination}});
        if (!dialstring.empty()) m.Set("Dialstring", dialstring);
        return calls_.processDial(m);
    }
    Error DialEnd(const std::string& source, const std::string& destination, const std::string& status) {
        auto m = Msg({{"Event", "DialEnd"},
                      {"Channel", source},
                      {"DestChannel", destination},
                      {"DialStatus", status}});
        return calls_.processDial(m);
    }

    // The action texts queued since the last call.
    std::vector<std::string> Commands() {
        std::vector<std::string> out;
        while (auto text = commands_.TryPop()) out.push_back(*text);
        return out;
    }
    // The messages of one subscriber queue since the last call.
    static std::vector<std::string> Drain(updates::UpdateQueue& q) {
        std::vector<std::string> out;
        while (auto m = q.TryPop()) out.push_back(**m);
        return out;
    }
    std::string CallsJson() const { return model_.calls.String(); }

    quodex::testing::TempDir dir_;
    configs::UsersConfig users_;
    configs::Settings settings_;
    model::CallModel model_;
    ami::AmiCommandQueue commands_{1000};
    model::CallModelReader reader_{model_};
    updates::UpdatePublisher publisher_{model_.lock, reader_, {}};
    updates::EndpointQueues queues_;
    NoCdr cdr_;
    HandlerContext ctx_{model_, users_, settings_, commands_, &publisher_, cdr_, {}};
    CallHandlers calls_{ctx_};
};

}  // namespace quodex::events::testing
