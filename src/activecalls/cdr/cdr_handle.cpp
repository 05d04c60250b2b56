/*
 * Swaps the shared database handle under a mutex, while Current hands out a counted copy that
 * keeps a replaced handle alive for its user.
 */
#include "activecalls/cdr/cdr_handle.hpp"

#include <utility>

#include "configs/settings.hpp"

namespace quodex::cdr {

void CdrHandle::Replace(const configs::CdrDbSettings& settings) {
    CdrConnectSettings s;
    s.host = settings.Hostname;
    s.port = settings.Port;
    s.database = settings.Database;
    s.user = settings.Username;
    s.password = settings.Password;
    Replace(std::move(s));
}

void CdrHandle::Replace(CdrConnectSettings settings) {
    auto next = std::make_shared<CdrDatabase>(std::move(settings));
    std::lock_guard lock(mu_);
    current_.swap(next);
    // The old handle closes its idle connections when its last statement lets it go.
}

void CdrHandle::Clear() {
    // Declared before the lock and so destroyed after it is released: closing old connections does
    // not hold up Current.
    std::shared_ptr<CdrDatabase> old;
    std::lock_guard lock(mu_);
    current_.swap(old);
}

std::shared_ptr<CdrDatabase> CdrHandle::Current() const {
    std::lock_guard lock(mu_);
    return current_;
}

}  // namespace quodex::cdr
