#include "activecalls/actions/provisioning_actions.hpp"

#include "activecalls/ami/ami_action.hpp"
#include "activecalls/ami/command_queue.hpp"

namespace quodex::actions {

void actionEmptyMobileConfig(ami::AmiCommandQueue& q) {
    q.RunAMICommand(ami::AmiAction{{"Action", "CreateConfig"},
                                   {"Filename", "iax_kivo_mobile.conf"},
                                   {"ActionID", "Empty-Kivo-Mobile-Iax-Configuration"}});
}

void actionEmptyWebPhoneConfig(ami::AmiCommandQueue& q) {
    q.RunAMICommand(ami::AmiAction{{"Action", "CreateConfig"},
                                   {"Filename", "sip_kivo_webphone.conf"},
                                   {"ActionID", "Empty-Kivo-WebPhone-SIP-Configuration"}});
}

}  // namespace quodex::actions
