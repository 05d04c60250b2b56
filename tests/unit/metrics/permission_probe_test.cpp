// The write-class probes after a login, and what their answers make the log say.
#include "activecalls/ami/permission_probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace quodex::ami {
namespace {

TEST(PermissionProbe, SendsOneHarmlessActionPerClassWithItsOwnId) {
    std::vector<std::string> sent;
    // The callback stands in for the send queue: it keeps each text, and its true tells the probe
    // to go on with the next action.
    PermissionProbe probe([&](std::string text) {
        sent.push_back(std::move(text));
        return true;
    });
    probe.Send();
    // The whole texts are compared, in order. Each ActionID is the fixed prefix plus the action's
    // name, which is how Take later finds the class an answer belongs to. No action carries an
    // argument, so Atxfer names no channel to transfer.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "Action: Atxfer\r\nActionID: Quodex-Probe-Atxfer\r\n\r\n",
                        "Action: Command\r\nActionID: Quodex-Probe-Command\r\n\r\n",
                        "Action: ListCategories\r\nActionID: Quodex-Probe-ListCategories\r\n\r\n",
                        "Action: CoreSettings\r\nActionID: Quodex-Probe-CoreSettings\r\n\r\n",
                    }));

    // A full queue stops the round: nothing is waited for.
    int tries = 0;
    PermissionProbe refused([&](std::string) {
        ++tries;
        return false;
    });
    // The first refusal must end the round, so the callback is tried once and not four times.
    refused.Send();
    EXPECT_EQ(tries, 1);
}

TEST(PermissionProbe, AnswersAreTakenAndADenialNamesTheClass) {
    struct Case {
        const char* name;
        const char* message;
        // Whether Take claims the message is separate from whether it logs: the last case is
        // logged but not taken, because the answer still belongs to whoever sent that action.
        bool taken;
        const char* logged;  // "" for nothing
    } cases[] = {
        {"denied call", "Response: Error\r\nActionID: Quodex-Probe-Atxfer\r\nMessage: Permission denied\r\n\r\n", true,
         "the AMI account lacks the write permission \"call\" (Atxfer answered \"Permission denied\"); hold, transfer, "
         "conference and DTMF will fail until manager.conf grants it"},
        {"denied config", "Response: Error\r\nActionID: Quodex-Probe-ListCategories\r\nMessage: Permission denied\r\n\r\n",
         true,
         "the AMI account lacks the write permission \"config\" (ListCategories answered \"Permission denied\"); "
         "writing the softphone peer files will fail until manager.conf grants it"},
        {"allowed: the missing argument is the error", "Response: Error\r\nActionID: Quodex-Probe-Command\r\nMessage: No command provided\r\n\r\n",
         true, ""},
        {"allowed: success", "Response: Success\r\nActionID: Quodex-Probe-CoreSettings\r\nAMIversion: 2.10.4\r\n\r\n", true, ""},
        {"an answer of the server's own", "Response: Success\r\nActionID: LOGIN\r\nMessage: Authentication accepted\r\n\r\n",
         false, ""},
        {"an event", "Event: Newchannel\r\nChannel: SIP/201-1\r\n\r\n", false, ""},
        {"an unknown probe id is not ours", "Response: Error\r\nActionID: Quodex-Probe-Nothing\r\nMessage: x\r\n\r\n", false, ""},
        {"a denied action of the server's own",
         "Response: Error\r\nActionID: Client-Request-KivoDial1 <201>\r\nMessage: Permission denied\r\n\r\n", false,
         "the exchange answered \"Permission denied\" to the action Client-Request-KivoDial1 <201>: the AMI account lacks "
         "a write permission (Originate needs \"originate\")"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the lines of one case out of the next.
        testing::LogCapture log;
        // Send is not called first: an answer is recognised by its ActionID alone, without any
        // record of what went out.
        PermissionProbe probe([](std::string) { return true; });
        EXPECT_EQ(probe.Take(c.message), c.taken) << c.name;
        std::vector<std::string> want;
        // An empty text leaves the wanted list empty, so those cases check that nothing at all was
        // logged; the others want exactly one line.
        if (*c.logged != '\0') want.emplace_back(c.logged);
        EXPECT_EQ(log.Lines(), want) << c.name;
    }
}

// Success alone is not enough: the last message has "Response: Success" but neither the LOGIN id
// nor the acceptance text, and it must not pass for a login.
TEST(PermissionProbe, KnowsTheLoginAcceptance) {
    EXPECT_TRUE(PermissionProbe::IsLoginSuccess(
        "Response: Success\r\nActionID: LOGIN\r\nMessage: Authentication accepted\r\n\r\n"));
    EXPECT_FALSE(PermissionProbe::IsLoginSuccess(
        "Response: Error\r\nActionID: LOGIN\r\nMessage: Authentication failed\r\n\r\n"));
    EXPECT_FALSE(PermissionProbe::IsLoginSuccess("Response: Success\r\nActionID: L\r\n\r\n"));
}

}  // namespace
}  // namespace quodex::ami
