// Decoding of a client's action (a WebSocket text frame).
//
// Input: the frame's bytes.
// Oracles:
//  - an action is accepted exactly when the frame is a JSON object whose values are all texts,
//    within the bounds on keys and values (checked here with Boost.JSON's DOM walked
//    independently);
//  - the accepted action's JSON form decodes to the same action, and the forms the server sends
//    (with and without masking) are valid JSON in which a password never appears.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "activecalls/clients/kivo_action.hpp"
#include "fuzz_check.hpp"

namespace {

using quodex::clients::Action;
using quodex::fuzz::Show;

std::string ShowAction(const Action& a) {
    std::string out = "{";
    for (const auto& [k, v] : a) out += Show(k) + ": " + Show(v) + ", ";
    return out + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quodex::fuzz::SilenceLog();
    std::string_view frame(reinterpret_cast<const char*>(data), size);
    auto parsed = quodex::clients::ParseAction(frame);

    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(boost::json::string_view(frame.data(), frame.size()), ec);
    // ... within the bounds on what a client may make the server hold.
    bool all_texts = !ec && v.is_object() && v.as_object().size() <= quodex::clients::kMaxActionKeys;
    if (all_texts)
        for (const auto& m : v.as_object())
            all_texts = all_texts && m.key().size() <= quodex::clients::kMaxActionKey && m.value().is_string() &&
                        m.value().as_string().size() <= quodex::clients::kMaxActionValue;
    FUZZ_CHECK(parsed.ok() == all_texts,
               "frame " + Show(frame) + "\n" + (parsed.ok() ? "" : parsed.err.text()));
    if (!parsed.ok()) {
        FUZZ_CHECK(!parsed.err.text().empty(), "an error without a text");
        return 0;
    }
    const Action& action = parsed.value;
    // Keys the object repeats count once, with the value Boost.JSON keeps.
    FUZZ_CHECK(action.size() <= v.as_object().size(), ShowAction(action));
    for (const auto& m : v.as_object()) {
        auto it = action.find(std::string_view(m.key().data(), m.key().size()));
        FUZZ_CHECK(it != action.end(), "lost key " + Show(std::string_view(m.key().data(), m.key().size())));
    }

    std::string json = quodex::clients::ActionString(action);
    auto again = quodex::clients::ParseAction(json);
    FUZZ_CHECK(again.ok() && again.value == action,
               "frame " + Show(frame) + "\nwritten " + Show(json) + "\nread back " +
                   (again.ok() ? ShowAction(again.value) : again.err.text()));

    quodex::clients::KivoAction ka;
    ka.action = action;
    ka.Userdata.Extension = "201";
    for (const std::string& text : {ka.String(), ka.MaskedString()}) {
        auto whole = boost::json::parse(text, ec);
        FUZZ_CHECK(!ec && whole.is_object() && whole.as_object().contains("Action"), Show(text));
    }
    auto password = action.find("Password");
    if (password != action.end()) {
        auto masked = boost::json::parse(ka.MaskedString());
        const auto& shown = masked.as_object().at("Action").as_object().at("Password").as_string();
        FUZZ_CHECK(shown == "********", Show(ka.MaskedString()));
    }
    return 0;
}
