/*
 * Wires the real call tracking, client intake and dispatcher to in-memory ends, so that a replay's
 * results can be read back. Messages go in through Process and client requests through Client;
 * commands, updates, frames and push texts pile up in queues and vectors until Drain takes them.
 * The constructor goes on after a failed read, so callers must check ok() before using the world.
 */
#include "support/scenario_world.hpp"

#include <boost/json.hpp>

#include <utility>

namespace quodex::scenarios {

ScenarioWorld::ScenarioWorld(const std::vector<std::string>& flavours, cdr::CdrExecutor* forward) {
    cdr_.forward = forward;
    if (Error err = users_.Read(QUODEX_SOURCE_DIR "/tests/scenarios/users.cfg")) {
        ok_ = false;
        setup_error_ = err.text();
    }
    for (const char* f : {"images", "css", "js", "php", "templates"}) dir_.Mkdir(std::string("web/") + f);
    std::string config =
        "[Quodex]\nBaseDir = " + (dir_.path() / "web").string() + "\nUsersConfFile = users.cfg\n";
    // Flavours must come before the next section begins, or they would not belong to [Quodex].
    for (const auto& f : flavours) config += f + " = true\n";
    config += "[MysqlCdr]\nTable = cdr\n";
    settings_ = std::make_unique<configs::Settings>(dir_.Write("quodex.cfg", config).string());
    if (Error err = settings_->ReadQuodexConfig()) {
        ok_ = false;
        setup_error_ = err.text();
    }
    (void)settings_->ReadActiveCallsConfig();  // only the AMI keys are missing, and they are not used

    queues_ = publisher_.Subscribe(configs::WebsocketSettings{});
    tracking_ = std::make_unique<activecalls::CallTracking>(events::HandlerContext{
        model_, users_, *settings_, commands_, &publisher_, cdr_,
        [this](const std::string& called, const std::string& calling, const std::string& id) {
            pushes_.push_back(called + " " + calling + " " + id);
        }});
    // Built in order of need: the intake takes a reference to the clients, and the dispatcher's
    // targets take a pointer to them.
    clients_ = std::make_unique<clients::KivoClients>(clients::KivoClients::Parts{
        model_, *settings_, commands_, &publisher_, [this] { return publisher_.getSummaryMessage(); }, nullptr});
    intake_ = std::make_unique<clients::ActionIntake>(
        clients::ActionContext{model_, *settings_, commands_, &publisher_, *clients_});
    dispatcher_ = std::make_unique<ami::AmiDispatcher>(model_.lock, tracking_->Targets(clients_.get()));
}

void ScenarioWorld::Client(const std::string& owner, const std::string& extension, const std::string& json) {
    configs::UserData user = users_.FindUser(extension, "");
    // An empty slot marks an owner's first request, which opens the connection with a Connect
    // under the same user.
    auto& conn = connections_[owner];
    if (!conn) {
        conn = std::make_shared<RecordingConnection>(owner, frames_);
        (void)intake_->NewAction(owner, R"({"Action":"Connect"})", user, conn);
    }
    (void)intake_->NewAction(owner, json, user, conn);
}

Output ScenarioWorld::Drain() {
    Output out;
    while (auto text = commands_.TryPop()) out.actions.push_back(*text);
    // Errors and debug texts share one queue; MessageType tells them apart.
    while (auto m = queues_.error->TryPop()) {
        auto v = boost::json::parse(**m).as_object();
        std::string text(v.at("Message").as_string());
        (v.at("MessageType").as_string() == "KivoDebug" ? out.debug : out.errors).push_back(std::move(text));
    }
    // Emptied in place, as the open connections hold references to frames_.
    out.frames = std::exchange(frames_, {});
    out.push = std::exchange(pushes_, {});
    while (auto m = queues_.feedback->TryPop()) {
        auto v = boost::json::parse(**m).as_object();
        out.feedback.push_back(boost::json::serialize(v.at("AMI")));
    }
    return out;
}

std::string ScenarioWorld::CallsJson() {
    std::string message = *publisher_.GetSummaryMessage();
    constexpr std::string_view kHead = R"({"MessageType":"ChannelsSummary","Calls":)";
    // Anything but the expected wrapper comes back as text, so a comparison fails and shows it.
    // Otherwise only the value of Calls is left: a wrapper around [] gives [].
    if (message.rfind(kHead, 0) != 0 || message.back() != '}') return "unexpected message: " + message;
    return message.substr(kHead.size(), message.size() - kHead.size() - 1);
}

}  // namespace quodex::scenarios
