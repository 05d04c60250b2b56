/*
 * Checks a user's password and renders the user record, as query parameters for the PHP pages and
 * as JSON for the log.
 */
#include "configs/user_data.hpp"

#include "util/form_encoding.hpp"
#include "util/json_writer.hpp"
#include "vmpassword/vmpassword.hpp"

namespace quodex::configs {

bool UserData::Auth(std::string_view given, const vmpassword::VoicemailPasswords& vm) const {
    // A portal password settles the matter here: when it does not match, the mailbox password is
    // not tried.
    if (!password.empty()) return password == given;
    return vm.IsPassword(Extension, given);
}

void UserData::AddtoURL(std::string& raw_query) const {
    form::Values values = form::ParseQuery(raw_query);
    // Assignment replaces the whole list under each name, so a user_id already in the query does
    // not survive beside this one.
    values["user_id"] = {Extension};
    values["exten"] = {Extension};
    values["terminal"] = {Terminal};
    values["context"] = {Context};
    values["name"] = {Name};
    values["mobile"] = {Mobile};
    values["language"] = {Language};
    raw_query = form::Encode(values);
}

std::string UserData::String() const {
    std::string out;
    json::ObjectWriter w(out);
    w.String("Extension", Extension)
        .String("Terminal", Terminal)
        .String("Context", Context)
        .String("Name", Name)
        .String("Mobile", Mobile)
        .String("BaseDir", BaseDir)
        .String("Language", Language);
    w.Close();
    return out;
}

}  // namespace quodex::configs
