/*
 * Feeds raw client messages to the intake and lets a test read back the errors they cause. The
 * intake works on the call model, settings, command queue and client registry of the base fixture,
 * so its effects can be checked there. Call Connect before Send when the owner needs a connection.
 */
#pragma once
// Client messages through the real intake, update publisher and client registry.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "activecalls/clients/action_intake.hpp"
#include "activecalls/model/model_reader.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "clients_fixture.hpp"

namespace quodex::clients::testing {

class IntakeTest : public ClientsTest {
  protected:
    // Members are built in declaration order, so publisher_ has to stay declared ahead of queues_,
    // which subscribes through it here.
    IntakeTest() : queues_(publisher_.Subscribe(configs::WebsocketSettings{})) {}

    std::vector<std::string> Drain(updates::UpdateQueue& q) {
        std::vector<std::string> out;
        while (auto m = q.TryPop()) out.push_back(**m);
        return out;
    }

    Result<std::shared_ptr<const KivoAction>> Send(const std::string& owner, std::string_view message) {
        return SendAs(owner, User("201"), message);
    }
    Result<std::shared_ptr<const KivoAction>> SendAs(const std::string& owner, const configs::UserData& user,
                                                     std::string_view message) {
        // An owner that did not connect is sent with a null connection; asking count() first keeps
        // conns_[owner] from adding an entry.
        return intake_.NewAction(owner, message, user, conns_.count(owner) ? conns_[owner] : nullptr);
    }
    // The texts of the "KivoError" messages reported since the last call.
    std::vector<std::string> Errors() {
        std::vector<std::string> out;
        for (const std::string& message : Drain(*queues_.error))
            out.emplace_back(boost::json::parse(message).at("Message").as_string());
        return out;
    }

    model::CallModelReader reader_{model_};
    updates::UpdatePublisher publisher_{model_.lock, reader_, {}};
    updates::EndpointQueues queues_;
    ActionIntake intake_{ActionContext{model_, settings_, commands_, &publisher_, clients_}};
};

}  // namespace quodex::clients::testing
