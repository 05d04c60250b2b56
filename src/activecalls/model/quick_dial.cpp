#include "activecalls/model/quick_dial.hpp"

#include <fmt/format.h>

#include <mutex>

namespace quodex::model {

Found<KivoQuickDial> KivoQuickDials::FindLocked(std::string_view reqID, std::string_view extension) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const KivoQuickDial& e = entries_[i];
        if (e.ReqID == reqID && e.Extension == extension) return {e, static_cast<int>(i), {}};
    }
    return {{}, -1, Error::New(fmt::format("(Find) could not find any QuickDial with ReqID = {}", reqID))};
}

Found<KivoQuickDial> KivoQuickDials::Find(std::string_view reqID, std::string_view extension) const {
    std::shared_lock lock(mu_);
    return FindLocked(reqID, extension);
}

Found<KivoQuickDial> KivoQuickDials::FindDoubleClick(std::string_view dialString,
                                                     std::string_view extension) const {
    std::shared_lock lock(mu_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const KivoQuickDial& e = entries_[i];
        if (e.DialString == dialString && e.Extension == extension) return {e, static_cast<int>(i), {}};
    }
    return {{},
            -1,
            Error::New(fmt::format("(Find) could not find any QuickDial with DialString = {}", dialString))};
}

Error KivoQuickDials::New(std::string_view reqID, std::string_view extension, std::string_view via,
                          std::string_view dialString) {
    std::unique_lock lock(mu_);
    if (FindLocked(reqID, extension).ok())
        return Error::New(
            fmt::format("(New) QuickDial is old, ReqID = {}, Extension = {}", reqID, extension));
    entries_.push_back(
        {std::string(reqID), std::string(extension), std::string(via), std::string(dialString), nullptr});
    return {};
}

Error KivoQuickDials::Delete(int position) {
    std::unique_lock lock(mu_);
    if (Error err = CheckDeleteIndex(position, entries_.size(), "QuickDials")) return err;
    entries_.erase(entries_.begin() + position);
    return {};
}

std::size_t KivoQuickDials::DeleteReqID(std::string_view reqID) {
    std::unique_lock lock(mu_);
    return std::erase_if(entries_, [&](const KivoQuickDial& e) { return e.ReqID == reqID; });
}

std::vector<KivoQuickDial> KivoQuickDials::Entries() const {
    std::shared_lock lock(mu_);
    return entries_;
}

}  // namespace quodex::model
