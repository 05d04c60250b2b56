#pragma once
// One exchange user as the users file describes them. A plain value: copies never change when
// the users file is re-read. The empty record stands for an unknown user.
#include <string>
#include <string_view>

namespace quodex::vmpassword {
class VoicemailPasswords;
}

namespace quodex::configs {

struct UserData {
    std::string Extension;  // empty: no such user
    std::string Terminal;
    std::string Context;
    std::string Name;
    std::string Mobile;
    std::string password;  // the portal password; never serialised, never sent to clients
    std::string BaseDir;
    std::string Language;

    // A portal password, when the users file gives one, is the only one accepted; otherwise the
    // mailbox password from voicemail.conf is.
    bool Auth(std::string_view given, const vmpassword::VoicemailPasswords& vm) const;

    // Hands the user's identity to the portal's PHP pages: sets user_id, exten, terminal, context,
    // name, mobile and language in `raw_query`, keeps its other keys, and writes it back sorted.
    void AddtoURL(std::string& raw_query) const;

    // One line of JSON for log lines; the password is left out.
    std::string String() const;

    friend bool operator==(const UserData&, const UserData&) = default;
};

}  // namespace quodex::configs
