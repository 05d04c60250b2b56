#pragma once
// One mobile device that receives incoming-call notifications while its app is not connected.
#include <chrono>
#include <string>

#include "configs/user_data.hpp"

namespace quodex::push {

struct KivoAPN {
    int vendor = 0;     // clients::DeviceVendor: 1 Apple (iPhone), 2 Google (Android)
    std::string token;  // Apple: the 32-byte device token as hexadecimal text; Google: the registration id
    std::string Extension;  // the extension whose ringing calls the device is told about
    std::chrono::system_clock::time_point lastUpdate;  // registration or last renewal
    int badge = 0;                                     // notifications since the last renewal
    std::string sound;
    configs::UserData Userdata;
};

}  // namespace quodex::push
