// An account limited to some write classes, as manager.conf's "write=" limits it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ami_test_client.hpp"
#include "simulator.hpp"

namespace amisim {
namespace {

using testing::AmiClient;

TEST(SimulatorWriteClasses, RefusesAnActionWhoseClassesTheAccountLacks) {
    const std::string denied = "Response: Error\r\nActionID: t\r\nMessage: Permission denied\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> classes;
        const char* action;
        bool refused;
    } cases[] = {
        {"no list: every class", {}, "Originate", false},
        {"all", {"all"}, "Originate", false},
        {"call is not originate", {"call", "config"}, "Originate", true},
        {"originate", {"originate"}, "Originate", false},
        {"call allows Atxfer", {"call"}, "Atxfer", false},
        {"one of two classes is enough", {"reporting"}, "CoreSettings", false},
        {"neither of two", {"call"}, "CoreSettings", true},
        {"config only for ListCategories", {"system"}, "ListCategories", true},
        {"class names in any case", {"CONFIG"}, "ListCategories", false},
        {"action names in any case", {"call"}, "ORIGINATE", true},
        {"command", {"call"}, "Command", true},
        {"an action that needs no class", {"call"}, "Ping", false},
    };
    for (const auto& c : cases) {
        Options o;
        o.write_classes = c.classes;
        Simulator sim(o);
        uint16_t port = sim.Start();
        ASSERT_NE(port, 0);
        AmiClient client(port);
        client.Greeting();
        ASSERT_NE(client.LogIn().find("Authentication accepted"), std::string::npos) << c.name;
        ASSERT_TRUE(client.Write(std::string("Action: ") + c.action + "\r\nActionID: t\r\n\r\n"));
        auto answer = client.ReadMessage();
        EXPECT_EQ(answer == denied, c.refused) << c.name << ": " << answer;
        EXPECT_NE(answer, "") << c.name;
    }
}

}  // namespace
}  // namespace amisim
