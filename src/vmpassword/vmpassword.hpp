#pragma once
// The exchange's voicemail passwords: users without a portal password log in with the digits
// voicemail.conf gives their mailbox.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quodex::vmpassword {

class VoicemailPasswords {
  public:
    explicit VoicemailPasswords(std::string path = "/etc/asterisk/voicemail.conf");

    // Start-up calls this once: the mailbox-line pattern is a constant, so a failure here is a
    // build fault and the process must not run without it.
    static Error CheckPattern();

    // True when a mailbox line ("201 => 1234,...") of any voicemail context gives this mailbox
    // exactly this password. An unopenable file refuses every password.
    bool IsPassword(std::string_view mailbox, std::string_view password) const;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace quodex::vmpassword
