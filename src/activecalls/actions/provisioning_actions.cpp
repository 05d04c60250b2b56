/*
 * Adds, deletes and clears softphone peers through AMI config actions, and asks for channel driver
 * reloads. Adding or deleting a peer is one UpdateConfig whose numbered operations work on the
 * category named after that peer. Clearing a file is a conversation: CreateConfig, then GetConfig
 * if the file exists, then an UpdateConfig that deletes the categories found. PeerFileReset stores
 * no progress between these steps; the ActionID echoed in each answer tells it which file and step
 * the answer belongs to.
 */
#include "activecalls/actions/provisioning_actions.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "activecalls/ami/ami_action.hpp"
#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/ami/command_queue.hpp"
#include "activecalls/clients/kivo_clients.hpp"

namespace quodex::actions {
namespace {

constexpr std::string_view kIaxModule = "chan_iax2.so";
constexpr std::string_view kSipModule = "chan_sip.so";
constexpr std::string_view kIaxFile = "iax_kivo_mobile.conf";
constexpr std::string_view kSipFile = "sip_kivo_webphone.conf";

using Variables = std::vector<std::pair<std::string_view, std::string>>;

// Source and destination are the same file, so the edit happens in place. The Reload header names
// the module to be reloaded once the file is written.
ami::AmiAction UpdateConfig(std::string_view module, std::string_view file) {
    ami::AmiAction a;
    a.Set("Action", "UpdateConfig").Set("Reload", module).Set("SrcFilename", file).Set("DstFilename", file);
    return a;
}

// Operation n of an UpdateConfig; the exchange applies them in the order of their numbers.
void Operation(ami::AmiAction& a, int n, std::string_view op, std::string_view category) {
    // Zero-padded to six digits: operation 3 yields Action-000003 and Cat-000003. Numbers must not
    // repeat within one action, because Set would overwrite the earlier operation's headers.
    const std::string suffix = fmt::format("-{:06d}", n);
    a.Set("Action" + suffix, op).Set("Cat" + suffix, category);
}

// A new peer: the category, then one Append per variable.
void NewPeer(ami::AmiAction& a, std::string_view peer, const Variables& variables) {
    // The category has to exist before variables can be appended to it, so it takes number 0 and
    // the variables start at 1.
    Operation(a, 0, "NewCat", peer);
    int n = 1;
    for (const auto& [var, value] : variables) {
        // Built before n moves on, so that Var and Value share the number of their Append: the
        // first variable has -000001 on its four headers.
        const std::string suffix = fmt::format("-{:06d}", n);
        Operation(a, n++, "Append", peer);
        a.Set("Var" + suffix, var).Set("Value" + suffix, value);
    }
}

// Name "Ann" with extension "201" gives "Ann<201>"; no space or quotes are added.
std::string CallerId(const clients::KivoClient& client) {
    return client.Userdata.Name + "<" + client.Userdata.Extension + ">";
}

ami::AmiAction DeletePeer(std::string_view module, std::string_view file, std::string_view peer) {
    ami::AmiAction a = UpdateConfig(module, file);
    // One operation is enough, as deleting a category takes its variables with it.
    Operation(a, 0, "DelCat", peer);
    a.Set("ActionID", "Deleting-KivoMobileIAXClient-" + std::string(peer));
    return a;
}

void Reload(ami::AmiCommandQueue& q, bool asterisk6, std::string_view command, std::string_view module,
            std::string action_id) {
    ami::AmiAction a;
    // Only one of command and module is used per call, yet callers pass both because the version
    // is decided here.
    if (asterisk6) {
        a.Set("Action", "Command").Set("Command", command);
    } else {
        a.Set("Action", "Reload").Set("Module", module);
    }
    a.Set("ActionID", action_id);
    q.RunAMICommand(a);
}

// A peer file's reset: created empty, or read and emptied. Each step has its own ActionID so that
// the answers find their way back here.
struct PeerFile {
    // The three ids serve as the states of the reset. They must differ across steps and files,
    // since an answer is matched on its ActionID alone.
    std::string_view create_id;
    std::string_view file;
    std::string_view module;
    std::string_view read_id;
    std::string_view clear_id;
};

constexpr PeerFile kPeerFiles[] = {
    {"Empty-Kivo-Mobile-Iax-Configuration", kIaxFile, kIaxModule, "Read-Kivo-Mobile-Iax-Configuration",
     "Clear-Kivo-Mobile-Iax-Configuration"},
    {"Empty-Kivo-WebPhone-SIP-Configuration", kSipFile, kSipModule, "Read-Kivo-WebPhone-SIP-Configuration",
     "Clear-Kivo-WebPhone-SIP-Configuration"},
};

Error PeerFileRefused(const PeerFile& f, const ami::AmiStruct& m) {
    return Error::New(fmt::format("(actionEmptyPeerFile) {}: {}", f.file, m.Get("Message")));
}

// The categories of a GetConfig answer ("Category-000000: name", ...), in the file's order.
std::vector<std::string> Categories(const ami::AmiStruct& m) {
    std::vector<std::string> out;
    for (const auto& [name, value] : m.headers()) {
        // A GetConfig answer also carries the variables as Line- headers, which the prefix test
        // leaves out.
        if (name.starts_with("Category-")) out.emplace_back(value);
    }
    return out;
}

}  // namespace

// Returns true when the answer belonged to the reset and is used up, false when other handling
// should see it. A refused read or clear returns true as well, with err set.
bool PeerFileReset::processPeerFileAnswer(const ami::AmiStruct& m, Error& err) {
    std::string_view id = m.View("ActionID");
    bool failed = m.View("Response") == "Error";
    for (const PeerFile& f : kPeerFiles) {
        if (id == f.create_id) {
            // Any other answer to CreateConfig goes its usual way.
            if (!failed || m.View("Message") != "File exists") return false;
            // Only queued here; the answer comes back through this same method under read_id.
            q_.RunAMICommand(ami::AmiAction{{"Action", "GetConfig"},
                                            {"Filename", std::string(f.file)},
                                            {"ActionID", std::string(f.read_id)}});
            return true;
        }
        if (id == f.read_id) {
            if (failed) {
                err = PeerFileRefused(f, m);
                return true;
            }
            std::vector<std::string> categories = Categories(m);
            if (categories.empty()) return true;  // already empty
            ami::AmiAction a = UpdateConfig(f.module, f.file);
            a.Set("ActionID", f.clear_id);
            // Categories "a" and "b" become DelCat operations 000000 and 000001 of a single
            // action.
            for (std::size_t n = 0; n < categories.size(); ++n)
                Operation(a, static_cast<int>(n), "DelCat", categories[n]);
            q_.RunAMICommand(a);
            return true;
        }
        // Last step of the conversation: a success needs no further action.
        if (id == f.clear_id) {
            if (failed) err = PeerFileRefused(f, m);
            return true;
        }
    }
    return false;
}

// The file name and ActionID must equal the first row of kPeerFiles. With another id, a "File
// exists" answer would match no row and the old peers would stay in the file.
void actionEmptyMobileConfig(ami::AmiCommandQueue& q) {
    q.RunAMICommand(ami::AmiAction{{"Action", "CreateConfig"},
                                   {"Filename", "iax_kivo_mobile.conf"},
                                   {"ActionID", "Empty-Kivo-Mobile-Iax-Configuration"}});
}

// Tied in the same way to the second row of kPeerFiles.
void actionEmptyWebPhoneConfig(ami::AmiCommandQueue& q) {
    q.RunAMICommand(ami::AmiAction{{"Action", "CreateConfig"},
                                   {"Filename", "sip_kivo_webphone.conf"},
                                   {"ActionID", "Empty-Kivo-WebPhone-SIP-Configuration"}});
}

Error actionConfigCreate(ami::AmiCommandQueue& q, const clients::KivoClient& client) {
    const std::string& peer = client.IaxUsername;
    if (peer.empty() || client.IaxPassword.empty())
        return Error::New(fmt::format("(actionConfigCreate) empty IaxUsername/IaxPassword {}/{}", peer,
                                      client.IaxPassword));
    ami::AmiAction a = UpdateConfig(kIaxModule, kIaxFile);
    a.Set("ActionID", "Adding-KivoMobileIaxClient-" + peer);
    // Ten variables, so the action holds NewCat as operation 000000 and Appends 000001 to 000010.
    // With host "dynamic" the exchange learns the peer's address when it registers.
    NewPeer(a, peer,
            {{"secret", client.IaxPassword},
             {"dial", "IAX2/" + client.Userdata.Extension},
             {"transfer", "yes"},
             {"context", client.Userdata.Context},
             {"host", "dynamic"},
             {"type", "friend"},
             {"port", "4569"},
             {"qualify", "yes"},
             {"callerid", CallerId(client)},
             {"requirecalltoken", "no"}});
    q.RunAMICommand(a);
    return {};
}

Error actionConfigWebPhoneCreate(ami::AmiCommandQueue& q, const clients::KivoClient& client) {
    const std::string& peer = client.WebPhoneUsername;
    if (peer.empty() || client.WebPhonePassword.empty())
        return Error::New(fmt::format("(actionConfigCreate) empty WebPhoneUsername/WebPhonePassword {}/{}",
                                      peer, client.WebPhonePassword));
    ami::AmiAction a = UpdateConfig(kSipModule, kSipFile);
    a.Set("ActionID", "Adding-KivoWebPhoneClient-" + peer);
    // The peer name serves both as the category and as the username variable. Eleven Appends
    // follow the NewCat, up to 000011.
    NewPeer(a, peer,
            {{"secret", client.WebPhonePassword},
             {"username", peer},
             {"progressinband", "yes"},
             {"context", client.Userdata.Context},
             {"host", "dynamic"},
             {"type", "friend"},
             {"nat", "no"},
             {"qualify", "yes"},
             {"callerid", CallerId(client)},
             {"canreinvite", "no"},
             {"jitterbuffer", "yes"}});
    q.RunAMICommand(a);
    return {};
}

Error actionConfigDelete(ami::AmiCommandQueue& q, const clients::KivoClient& client) {
    // Only the user name is checked, since it alone names the category; the password plays no part
    // in a deletion.
    if (client.IaxUsername.empty()) return Error::New("actionConfigDelete: No IaxUsername");
    q.RunAMICommand(DeletePeer(kIaxModule, kIaxFile, client.IaxUsername));
    return {};
}

Error actionConfigWebPhoneDelete(ami::AmiCommandQueue& q, const clients::KivoClient& client) {
    if (client.WebPhoneUsername.empty()) return Error::New("actionConfigWebPhoneDelete: No WebPhoneUsername");
    // The browser phone's deletion carries the same ActionID prefix as the app's; nothing routes
    // on it.
    q.RunAMICommand(DeletePeer(kSipModule, kSipFile, client.WebPhoneUsername));
    return {};
}

// The user only labels the ActionID; the reload concerns the whole IAX2 driver, not one peer.
void actionReloadIax(ami::AmiCommandQueue& q, std::string_view user, bool asterisk6) {
    Reload(q, asterisk6, "iax2 reload", kIaxModule, "Reload-Iax-" + std::string(user));
}

void actionReloadWebPhone(ami::AmiCommandQueue& q, std::string_view user, bool asterisk6) {
    Reload(q, asterisk6, "sip reload", kSipModule, "Reload-Sip-" + std::string(user));
}

}  // namespace quodex::actions
