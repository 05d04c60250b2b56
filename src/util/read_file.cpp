/*
 * Reads a file in 16 KiB pieces until end of file, closing the descriptor on each way out.
 */
#include "util/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "configs/os_error.hpp"

namespace quodex::util {

Result<std::string> ReadFileText(const std::string& path, std::size_t limit) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error::New(configs::OsErrorText("open", path, errno));
    std::string out;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return Error::New(configs::OsErrorText("read", path, err));
        }
        if (n == 0) break;
        // Tested before appending; a file of exactly `limit` bytes still passes.
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return Error::New(configs::OsErrorText("read", path, EFBIG));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace quodex::util
