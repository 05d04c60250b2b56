#include "activecalls/ami/ami_framer.hpp"

#include "util/log.hpp"

namespace quodex::ami {

bool AmiFramer::AddLine(std::string_view line, bool too_long) {
    if (complete_) {
        message_.clear();
        complete_ = false;
    }
    if (too_long || message_.size() + line.size() > kMaxMessage) {
        if (!oversize_) {
            log::Printf("AMI message longer than {} bytes dropped", kMaxMessage);
            ++dropped_;
        }
        oversize_ = true;
        in_long_line_ = too_long;
        message_.clear();
        return false;
    }
    if (in_long_line_) {
        // The end of a line that came in pieces: even a bare "\r\n" here ends that line, not
        // the dropped message.
        in_long_line_ = false;
        return false;
    }
    if (line != "\r\n") {
        if (!oversize_) message_.append(line);
        return false;
    }
    if (oversize_) {
        oversize_ = false;
        return false;
    }
    message_.append(line);
    complete_ = true;
    return true;
}

}  // namespace quodex::ami
