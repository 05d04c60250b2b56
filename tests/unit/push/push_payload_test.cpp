/*
 * Pins down the JSON text of a call notification, first byte for byte and then as a JSON parser
 * sees it. The exact comparison catches changes in key order, escaping or number format, while the
 * decoded one shows which values a receiver gets.
 */
#include "activecalls/push/push_payload.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace quodex::push {
namespace {

// "Kivo" comes before "aps" because upper-case letters sort before lower-case ones. The wanted
// texts are raw strings, so \n in them is a backslash and an n, as JSON writes a line break.
TEST(NotificationPayload, ExactTextWithSortedKeys) {
    struct Case {
        const char* name;
        PayloadFields fields;
        const char* want;
    } cases[] = {
        {"a plain call",
         {.call_id = "1700000000.12", .extension = "201", .caller = "202", .badge = 1, .sound = "tone1.mp3"},
         R"({"Kivo":{"Call":"1700000000.12","Exten":"201"},"aps":{"alert":"Incoming call from \n 202","badge":1,"sound":"tone1.mp3"}})"},
        {"badge of several digits",
         {.call_id = "1.2", .extension = "7001", .caller = "7002", .badge = 130, .sound = "tone1.mp3"},
         R"({"Kivo":{"Call":"1.2","Exten":"7001"},"aps":{"alert":"Incoming call from \n 7002","badge":130,"sound":"tone1.mp3"}})"},
        {"caller text is escaped",
         {.call_id = "9", .extension = "201", .caller = "Anna \"A\" <203>", .badge = 2, .sound = "tone1.mp3"},
         R"({"Kivo":{"Call":"9","Exten":"201"},"aps":{"alert":"Incoming call from \n Anna \"A\" \u003c203\u003e","badge":2,"sound":"tone1.mp3"}})"},
        {"empty values stay texts",
         {.call_id = "", .extension = "", .caller = "", .badge = 0, .sound = ""},
         R"({"Kivo":{"Call":"","Exten":""},"aps":{"alert":"Incoming call from \n ","badge":0,"sound":""}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(NotificationPayload(c.fields), c.want) << c.name;
}

// The alert carries a real line break followed by one blank once the app has decoded it.
TEST(NotificationPayload, DecodesToTheAlertText) {
    const auto v = boost::json::parse(NotificationPayload(
        {.call_id = "1700000000.12", .extension = "201", .caller = "202", .badge = 3, .sound = "tone1.mp3"}));
    EXPECT_EQ(v.at("aps").at("alert").as_string(), "Incoming call from \n 202");
    // The badge has to be a JSON integer; a quoted "3" would not pass as_int64.
    EXPECT_EQ(v.at("aps").at("badge").as_int64(), 3);
    EXPECT_EQ(v.at("Kivo").at("Call").as_string(), "1700000000.12");
}

}  // namespace
}  // namespace quodex::push
