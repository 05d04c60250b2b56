#pragma once
// The notification both push services carry. The apps parse it by key, and older app versions
// compare the text, so the members are written in sorted key order.
#include <string>
#include <string_view>

namespace quodex::push {

struct PayloadFields {
    std::string_view call_id;
    std::string_view extension;  // the device's extension: the one being called
    std::string_view caller;
    int badge = 0;
    std::string_view sound;
};

// {"Kivo":{"Call":...,"Exten":...},"aps":{"alert":...,"badge":n,"sound":...}}
std::string NotificationPayload(const PayloadFields& f);

}  // namespace quodex::push
