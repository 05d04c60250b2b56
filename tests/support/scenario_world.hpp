#pragma once
// Everything a scenario replays through: the real dispatcher in front of the real call tracking,
// with the scenario users file, settings read from a main configuration file, a command queue,
// an update publisher with one subscriber, and a CDR executor that only counts what it is given.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "activecalls/ami/command_queue.hpp"
#include "activecalls/ami/dispatcher.hpp"
#include "activecalls/call_tracking.hpp"
#include "activecalls/clients/action_intake.hpp"
#include "activecalls/clients/kivo_clients.hpp"
#include "activecalls/cdr/cdr_executor.hpp"
#include "activecalls/model/call_model.hpp"
#include "activecalls/model/model_reader.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "configs/settings.hpp"
#include "configs/users_config.hpp"
#include "support/temp_dir.hpp"

namespace quodex::scenarios {

// The executor's side of the call model's output: how many finished calls and abandoned switch
// legs were handed over. Calls happen on the replaying thread only.
class CountingCdr final : public cdr::CdrExecutor {
  public:
    void ExecSqlStmts(model::KivoCall call) override {
        ++executed;
        statements += call.sqlStmts.size();
        if (forward != nullptr) forward->ExecSqlStmts(std::move(call));
    }
    void PrintDelayCDRData(model::KivoSegment seg, model::KivoCall call) override {
        ++delayed;
        if (forward != nullptr) forward->PrintDelayCDRData(std::move(seg), std::move(call));
    }

    CdrExecutor* forward = nullptr;  // a real executor that also gets everything

    int executed = 0;
    std::size_t statements = 0;
    int delayed = 0;
};

// What the clients and the exchange were sent since the last Drain.
struct Output {
    std::vector<std::string> actions;   // AMI action texts
    std::vector<std::string> errors;    // "KivoError" texts
    std::vector<std::string> debug;     // "KivoDebug" texts
    std::vector<std::string> feedback;  // "ChannelFeedback" AMI objects (JSON)
    std::vector<std::string> frames;    // written straight to a client connection: "OWNER TEXT"
    std::vector<std::string> push;      // incoming-call notifications: "CALLED CALLING CALLID"
};

// A client connection that keeps what it is sent, named by its owner id.
class RecordingConnection final : public clients::ClientConnection {
  public:
    RecordingConnection(std::string owner, std::vector<std::string>& sink) : owner_(std::move(owner)), sink_(sink) {}
    void Write(updates::Message frame) override { sink_.push_back(owner_ + " " + *frame); }

  private:
    std::string owner_;
    std::vector<std::string>& sink_;
};

// The reads of the users file and the settings log where their files are: callers that want a
// quiet run capture the log around the whole world.
class ScenarioWorld {
  public:
    // `flavours` are names of the main configuration's flavour switches to turn on
    // ("Asterisk6", "Yeastar", "NotFreePBX").
    explicit ScenarioWorld(const std::vector<std::string>& flavours = {}, cdr::CdrExecutor* forward = nullptr);
    ScenarioWorld(const ScenarioWorld&) = delete;
    ScenarioWorld& operator=(const ScenarioWorld&) = delete;

    // One framed message, as the AMI reader hands it to the dispatcher.
    void Process(const std::string& text) { dispatcher_->ProcessAmi(text); }

    // A client request of user `extension` on connection `owner`, through the real intake; the
    // connection is opened (its "Connect" sent) the first time the owner appears.
    void Client(const std::string& owner, const std::string& extension, const std::string& json);

    // Takes what was queued for the exchange and the clients since the last call.
    Output Drain();

    // The call list as the clients receive it in a "ChannelsSummary" message.
    std::string CallsJson();

    model::CallModel& model() { return model_; }
    const CountingCdr& cdr() const { return cdr_; }
    bool ok() const { return ok_; }
    const std::string& setup_error() const { return setup_error_; }

  private:
    quodex::testing::TempDir dir_;
    configs::UsersConfig users_;
    std::unique_ptr<configs::Settings> settings_;
    model::CallModel model_;
    ami::AmiCommandQueue commands_{1000};
    model::CallModelReader reader_{model_};
    updates::UpdatePublisher publisher_{model_.lock, reader_, {}};
    updates::EndpointQueues queues_;
    CountingCdr cdr_;
    std::unique_ptr<activecalls::CallTracking> tracking_;
    std::unique_ptr<ami::AmiDispatcher> dispatcher_;
    std::vector<std::string> frames_;
    std::vector<std::string> pushes_;
    std::map<std::string, clients::ConnectionPtr> connections_;
    std::unique_ptr<clients::KivoClients> clients_;
    std::unique_ptr<clients::ActionIntake> intake_;
    bool ok_ = true;
    std::string setup_error_;
};

}  // namespace quodex::scenarios
