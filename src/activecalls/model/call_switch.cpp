#include "activecalls/model/call_switch.hpp"

#include <fmt/format.h>

#include <mutex>

namespace quodex::model {

Found<KivoCallSwitch> KivoCallSwitchs::FindLocked(std::string_view reqID, std::string_view via,
                                                  std::string_view extension) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const KivoCallSwitch& e = entries_[i];
        if (e.ReqID == reqID && e.Via == via && e.Extension == extension) return {e, static_cast<int>(i), {}};
    }
    return {{},
            -1,
            Error::New(fmt::format("(Find) could not find any {} CallSwitch with ReqID = {}", via, reqID))};
}

Found<KivoCallSwitch> KivoCallSwitchs::Find(std::string_view reqID, std::string_view via,
                                            std::string_view extension) const {
    std::shared_lock lock(mu_);
    return FindLocked(reqID, via, extension);
}

Found<KivoCallSwitch> KivoCallSwitchs::FindVia(std::string_view via, std::string_view extension) const {
    std::shared_lock lock(mu_);
    for (std::size_t i = entries_.size(); i-- > 0;) {
        const KivoCallSwitch& e = entries_[i];
        if (e.Via == via && e.Extension == extension) return {e, static_cast<int>(i), {}};
    }
    return {{},
            -1,
            Error::New(fmt::format("(FindVia) could not find any {} CallSwitch with Extension = {}", via,
                                   extension))};
}

Error KivoCallSwitchs::New(std::string_view reqID, std::string_view via, std::string_view extension) {
    std::unique_lock lock(mu_);
    if (FindLocked(reqID, via, extension).ok())
        return Error::New(
            fmt::format("(New) {} CallSwitchs is old, ReqID = {}, Extension = {}", via, reqID, extension));
    entries_.push_back({std::string(reqID), std::string(extension), std::string(via)});
    return {};
}

Error KivoCallSwitchs::Delete(int position) {
    std::unique_lock lock(mu_);
    if (Error err = CheckDeleteIndex(position, entries_.size(), "CallSwitchs")) return err;
    entries_.erase(entries_.begin() + position);
    return {};
}

std::size_t KivoCallSwitchs::DeleteReqID(std::string_view reqID) {
    std::unique_lock lock(mu_);
    return std::erase_if(entries_, [&](const KivoCallSwitch& e) { return e.ReqID == reqID; });
}

std::vector<KivoCallSwitch> KivoCallSwitchs::Entries() const {
    std::shared_lock lock(mu_);
    return entries_;
}

}  // namespace quodex::model
