#pragma once
// The client registry with real collaborators where they exist (settings read from a main
// configuration file, the AMI command queue, the call model) and recording stand-ins for the
// client connections, the debug consoles and the mobile device registry.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "activecalls/ami/command_queue.hpp"
#include "activecalls/ami/event_targets.hpp"
#include "activecalls/clients/kivo_clients.hpp"
#include "activecalls/model/call_model.hpp"
#include "activecalls/updates/update_messages.hpp"
#include "configs/settings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quodex::clients::testing {

// Keeps every frame written to it, in order.
class RecordingConnection final : public ClientConnection {
  public:
    void Write(updates::Message frame) override { frames.push_back(*frame); }
    std::vector<std::string> Take() { return std::exchange(frames, {}); }
    std::vector<std::string> frames;
};

// What the debug consoles would be sent.
class RecordingSink final : public ami::UpdateSink {
  public:
    void SendErrorMessage(const Error& err) override { errors.push_back(err.text()); }
    void SendDebugMessage(std::string_view text) override { debug.emplace_back(text); }
    void sendAmiMessage(const ami::AmiStruct&) override { ADD_FAILURE() << "AMI forward from the registry"; }
    std::vector<std::string> errors;
    std::vector<std::string> debug;
};

// A device registry that holds tokens like the real one and logs every call as one line.
class FakeDevices final : public MobileDevices {
  public:
    void New(std::string_view token, const configs::UserData& user, DeviceVendor vendor) override {
        held[std::string(token)] = user.Extension;
        calls.push_back("New " + std::string(token) + " " + user.Extension + " " +
                        std::to_string(static_cast<int>(vendor)));
    }
    Error Delete(std::string_view token) override {
        calls.push_back("Delete " + std::string(token));
        if (held.erase(std::string(token)) == 0) return Error::New("no such token");
        return {};
    }
    std::map<std::string, std::string> held;  // token -> extension
    std::vector<std::string> calls;
};

class ClientsTest : public ::testing::Test {
  protected:
    ClientsTest() : settings_((dir_.path() / "quodex.cfg").string()) { ReadSettings(false, ""); }

    // (Re-)reads the main configuration: the Asterisk 6 flavour and the WebSocket section `ws`.
    void ReadSettings(bool asterisk6, const std::string& ws) {
        for (const char* f : {"images", "css", "js", "php", "templates"}) dir_.Mkdir(std::string("web/") + f);
        dir_.Write("quodex.cfg", "[Quodex]\nBaseDir = " + (dir_.path() / "web").string() +
                                     "\nUsersConfFile = users.cfg\nAsterisk6 = " +
                                     (asterisk6 ? "true" : "false") + "\n[WebSocket]\n" + ws);
        quodex::testing::LogCapture quiet;
        ASSERT_FALSE(settings_.ReadQuodexConfig());
        (void)settings_.ReadActiveCallsConfig();
        settings_.ReadWebsocketConfig();
    }

    static configs::UserData User(const std::string& ext) {
        configs::UserData u;
        u.Extension = ext;
        u.Context = "from-internal";
        u.Name = "User " + ext;
        return u;
    }

    // A request of `owner` as the endpoint hands it over, with the owner's connection (if any).
    KivoAction Request(const std::string& owner, const Action& keys,
                       const configs::UserData& user = User("201")) {
        KivoAction a;
        a.action = keys;
        a.Userdata = user;
        if (auto it = conns_.find(owner); it != conns_.end()) a.conn = it->second;
        a.owner = owner;
        return a;
    }

    // Connects `owner` with a recording connection and returns it.
    std::shared_ptr<RecordingConnection> Connect(const std::string& owner,
                                                 const configs::UserData& user = User("201")) {
        auto conn = std::make_shared<RecordingConnection>();
        conns_[owner] = conn;
        EXPECT_FALSE(clients_.NewClient(Request(owner, {{"Action", "Connect"}}, user)));
        return conn;
    }

    // The action texts queued since the last call.
    std::vector<std::string> Commands() {
        std::vector<std::string> out;
        while (auto text = commands_.TryPop()) out.push_back(*text);
        return out;
    }
    std::string Summary() const { return *updates::KivoChannelMessage(model_.calls.String()); }

    static std::string Feedback(const std::string& feedback, const std::string& message) {
        return R"({"FeedBacK":")" + feedback + R"(","Message":")" + message + R"("})";
    }

    quodex::testing::TempDir dir_;
    configs::Settings settings_;
    model::CallModel model_;
    ami::AmiCommandQueue commands_{1000};
    RecordingSink sink_;
    FakeDevices devices_;
    std::map<std::string, std::shared_ptr<RecordingConnection>> conns_;
    KivoClients clients_{
        KivoClients::Parts{model_, settings_, commands_, &sink_,
                           [this] { return updates::KivoChannelMessage(model_.calls.String()); }, &devices_}};
};

}  // namespace quodex::clients::testing
