#pragma once
// Softphone peer files: every new AMI connection starts them empty again.
namespace quodex::ami {
class AmiCommandQueue;
}

namespace quodex::actions {

void actionEmptyMobileConfig(ami::AmiCommandQueue& q);
void actionEmptyWebPhoneConfig(ami::AmiCommandQueue& q);

}  // namespace quodex::actions
