#pragma once
// The softphone peers this server keeps in the exchange: IAX2 peers of the mobile app in
// "iax_kivo_mobile.conf", SIP peers of the browser phone in "sip_kivo_webphone.conf". They are
// written with UpdateConfig and become usable once the exchange has reloaded the channel driver.
#include <string_view>

#include "activecalls/ami/event_targets.hpp"
#include "util/error.hpp"

namespace quodex::ami {
class AmiCommandQueue;
}
namespace quodex::clients {
struct KivoClient;
}

namespace quodex::actions {

// Every new AMI connection starts both files empty again; connected apps provision anew.
void actionEmptyMobileConfig(ami::AmiCommandQueue& q);
void actionEmptyWebPhoneConfig(ami::AmiCommandQueue& q);

// CreateConfig leaves a file that already exists as it is ("File exists"), with every peer ever
// provisioned in it. Such a file is read (GetConfig) and each of its categories deleted in one
// UpdateConfig; the exchange refuses a whole UpdateConfig for a single DelCat of a category it
// does not have, so only the categories the file really holds are named.
class PeerFileReset final : public ami::PeerFileEvents {
  public:
    explicit PeerFileReset(ami::AmiCommandQueue& q) : q_(q) {}
    bool processPeerFileAnswer(const ami::AmiStruct& m, Error& err) override;

  private:
    ami::AmiCommandQueue& q_;
};

// Adds the client's IAX2 / SIP peer; an error, and nothing queued, when its user name or
// password is empty.
Error actionConfigCreate(ami::AmiCommandQueue& q, const clients::KivoClient& client);
Error actionConfigWebPhoneCreate(ami::AmiCommandQueue& q, const clients::KivoClient& client);
// Removes the client's IAX2 / SIP peer; an error when it has none.
Error actionConfigDelete(ami::AmiCommandQueue& q, const clients::KivoClient& client);
Error actionConfigWebPhoneDelete(ami::AmiCommandQueue& q, const clients::KivoClient& client);

// Reloads the channel driver after a peer was added. Asterisk 6 takes a CLI command instead of
// the Reload action.
void actionReloadIax(ami::AmiCommandQueue& q, std::string_view user, bool asterisk6);
void actionReloadWebPhone(ami::AmiCommandQueue& q, std::string_view user, bool asterisk6);

}  // namespace quodex::actions
