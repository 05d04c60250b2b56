/*
 * Checks a mailbox and password against the lines of a voicemail configuration file. The file is
 * read afresh on each call, so edits count at once and no state is shared but the compiled
 * pattern.
 */
#include "vmpassword/vmpassword.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <fstream>

namespace quodex::vmpassword {
namespace {

// Mailbox, "=>", password and the comma that starts the remaining fields (name, e-mail, ...).
const RE2& MailboxLine() {
    // Compiled once, on first use; "201 => 1234,Name" captures "201" and "1234".
    static const RE2 pattern(R"((\d+)\s*=>\s*(\d+),)");
    return pattern;
}

}  // namespace

VoicemailPasswords::VoicemailPasswords(std::string path) : path_(std::move(path)) {}

Error VoicemailPasswords::CheckPattern() {
    if (!MailboxLine().ok()) return Error::New("VMUserRegex: Error in regexp Compile");
    return {};
}

bool VoicemailPasswords::IsPassword(std::string_view mailbox, std::string_view password) const {
    std::ifstream in(path_);
    if (!in.is_open()) {
        std::fputs("Error in Open\n", stdout);
        return false;
    }
    std::string line;
    std::string found_mailbox;
    std::string found_password;
    while (std::getline(in, line)) {
        // Captures are compared as text, so leading zeros matter. A mismatch does not end the
        // search: a later line may list the same mailbox again.
        if (RE2::PartialMatch(line, MailboxLine(), &found_mailbox, &found_password) &&
            found_mailbox == mailbox && found_password == password) {
            return true;
        }
    }
    return false;
}

}  // namespace quodex::vmpassword
