/*
 * Answers a request with a file opened from disk, after checking that the open descriptor lies in
 * the allowed folder. ServeFile settles redirects, folders and errors, then hands the descriptor
 * and its stat data to ServeContent, which applies the conditional headers, picks a content type
 * and lays out the body as segments. The segments share ownership of the descriptor, so it stays
 * open while the connection writes. Rel and JoinInside work on path text alone and never touch the
 * disk; symbolic links are dealt with only once a file is open.
 */
#include "webserver/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "util/cookie_session.hpp"
#include "util/http_date.hpp"
#include "webserver/content_type.hpp"
#include "webserver/http_context.hpp"
#include "webserver/http_ranges.hpp"
#include "webserver/portal_responses.hpp"

namespace quodex::web {
namespace http = boost::beast::http;

namespace {

// Owns one descriptor and closes it on destruction. A negative value from a failed open may be
// held and is not closed. Copying is disabled because two owners would close the same number
// twice; sharing goes through shared_ptr instead.
class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// A response body made of literal texts and byte ranges of one open file, read piece by piece
// while the connection writes: a whole file, one range, or the parts of a multipart answer.
struct FileSegmentsBody {
    struct Segment {
        std::string text;  // written as it is when `from_file` is false
        bool from_file = false;
        std::int64_t offset = 0;
        std::int64_t length = 0;
    };
    struct value_type {
        std::shared_ptr<UniqueFd> file;
        std::vector<Segment> segments;
    };

    // The exact number of bytes the writer will hand out, literal texts included. It serves both
    // as Content-Length and as the writer's countdown, so the two cannot disagree.
    static std::uint64_t size(const value_type& v) {
        std::uint64_t n = 0;
        for (const auto& s : v.segments)
            n += s.from_file ? static_cast<std::uint64_t>(s.length) : s.text.size();
        return n;
    }

    // Keeps a reference to the body and returns buffers that point into its texts or into buf_.
    // The body must therefore outlive the writer, and a file piece is valid only until the next
    // call of get, which overwrites buf_.
    class writer {
      public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body), left_(size(body)) {}

        void init(boost::beast::error_code& ec) { ec = {}; }

        // Each piece says whether another follows. The last one must say it is the last: after a
        // piece announced as not the last, a writer that has nothing more makes Beast's
        // message_generator send its previous buffers a second time, and the client reads those
        // bytes as the start of the answer to its next request on the connection.
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            while (index_ < body_.segments.size()) {
                const Segment& s = body_.segments[index_];
                if (!s.from_file) {
                    ++index_;
                    if (s.text.empty()) continue;
                    return Piece(s.text.data(), s.text.size());
                }
                std::int64_t left = s.length - done_;
                // The segment is used up, or was empty from the start, as for a file of size 0.
                // The count of bytes done belongs to one segment, so it goes back to 0 before the
                // next.
                if (left <= 0) {
                    ++index_;
                    done_ = 0;
                    continue;
                }
                auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf_.size()));
                // Reads at an explicit offset, so the descriptor's own position is neither used
                // nor moved. A short read is fine: the count advances by n, and the next call
                // continues from there.
                ssize_t n = ::pread(body_.file->get(), buf_.data(), want, s.offset + done_);
                if (n <= 0) {
                    // The file shrank or broke under us: the connection cannot be finished.
                    ec = boost::asio::error::make_error_code(boost::asio::error::eof);
                    return boost::none;
                }
                done_ += n;
                return Piece(buf_.data(), static_cast<std::size_t>(n));
            }
            return boost::none;
        }

      private:
        // Counts the piece off and tells whether more follows. A file of 20000 bytes goes out as
        // 16384 with 3616 left, so true, then as 3616 with 0 left, so false.
        std::pair<const_buffers_type, bool> Piece(const char* data, std::size_t n) {
            left_ -= std::min<std::uint64_t>(n, left_);
            return {const_buffers_type(data, n), left_ > 0};
        }

        const value_type& body_;
        std::uint64_t left_;  // bytes of the body not handed out yet
        std::size_t index_ = 0;
        std::int64_t done_ = 0;
        std::array<char, 16384> buf_{};
    };
};

using FileResponse = http::response<FileSegmentsBody>;

// The view points into the request's own fields and is valid only while they are unchanged. A
// missing header and an empty one look the same to the caller.
std::string_view HeaderOf(const HttpContext::Request& req, http::field f) {
    auto it = req.find(f);
    return it == req.end() ? std::string_view() : std::string_view(it->value());
}

bool IsGetOrHead(const HttpContext::Request& req) {
    return req.method() == http::verb::get || req.method() == http::verb::head;
}

// A redirect relative to the request's own URL, with its query.
void LocalRedirect(HttpContext& ctx, const std::string& location) {
    Response res{Status::moved_permanently, ctx.request().version()};
    std::string target = location;
    if (!ctx.query().empty()) target.append("?").append(ctx.query());
    res.set(http::field::location, target);
    ctx.Respond(std::move(res));
}

// Maps an errno value to an answer. Callers also pass ENOENT on purpose for things that exist but
// are not to be served, which makes them look like missing files.
void OpenFailed(HttpContext& ctx, int err) {
    if (err == ENOENT || err == ENOTDIR) {
        RespondNotFound(ctx);
    } else if (err == EACCES || err == EPERM) {
        ctx.Respond(ErrorResponse(ctx.request(), Status::forbidden, "403 Forbidden"));
    } else {
        ctx.Respond(ErrorResponse(ctx.request(), Status::internal_server_error, "500 Internal Server Error"));
    }
}

// The last element without trailing slashes: "/a/b/" gives "b". The loop leaves at least one
// character, so "/" ends as an empty element and is returned as "/".
std::string BaseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return base.empty() ? std::string("/") : std::string(base);
}

// The path of the open file `fd` with every symbolic link resolved; `name` is what was opened,
// for systems without /proc.
std::string RealPathOf(int fd, const std::string& name) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, 4096> buf{};
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    // readlink cuts a long path silently and adds no terminator. A result that fills the whole
    // buffer may be cut, so it is not used and realpath is asked instead.
    if (n > 0 && static_cast<std::size_t>(n) < buf.size())
        return std::string(buf.data(), static_cast<std::size_t>(n));
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(name.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// Whether the open file `fd` lies in `root` once links are resolved: a link inside the folder
// may point anywhere within it, never out of it.
bool InsideRoot(int fd, const std::string& name, const std::string& root) {
    std::unique_ptr<char, decltype(&std::free)> real_root(::realpath(root.c_str(), nullptr), &std::free);
    // Failure to resolve either path counts as outside, so an error refuses the file.
    if (!real_root) return false;
    std::string base = real_root.get();
    std::string path = RealPathOf(fd, name);
    if (path.empty()) return false;
    if (path == base || base == "/") return true;
    // The slash after the prefix matters: with base "/srv/www", "/srv/www/a" passes while
    // "/srv/www2/a" does not. The base "/" is handled above because it already ends in the slash
    // this test looks for.
    return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

void RespondFile(HttpContext& ctx, FileResponse res, std::uint64_t length) {
    const auto& req = ctx.request();
    ctx.ApplyDefaultHeaders(res);
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.content_length(length);
    // HEAD gets the same headers as GET, with the Content-Length passed in, but no body. The
    // length has to be measured before this line, since the emptied body has size 0.
    if (req.method() == http::verb::head) res.body().segments.clear();
    ctx.Respond(http::message_generator(std::move(res)));
}

void ServeContent(HttpContext& ctx, const std::shared_ptr<UniqueFd>& file, const std::string& name,
                  const struct stat& st, const MimeTypes& types) {
    const auto& req = ctx.request();
    const std::int64_t modified = st.st_mtime;
    const std::int64_t size = st.st_size;
    std::string last_modified = modified > 0 ? util::FormatHttpDate(modified) : "";

    Conditions c;
    c.get_or_head = IsGetOrHead(req);
    c.if_match = HeaderOf(req, http::field::if_match);
    c.if_unmodified_since = HeaderOf(req, http::field::if_unmodified_since);
    c.if_none_match = HeaderOf(req, http::field::if_none_match);
    c.if_modified_since = HeaderOf(req, http::field::if_modified_since);
    c.if_range = HeaderOf(req, http::field::if_range);
    c.range = HeaderOf(req, http::field::range);
    // Conditions are settled before any content is read or any range parsed, so a 304 or 412 costs
    // no file access here.
    ConditionOutcome cond = CheckConditions(c, modified);
    if (cond.answer != ConditionOutcome::Answer::kServe) {
        Response res{cond.answer == ConditionOutcome::Answer::kNotModified ? Status::not_modified
                                                                           : Status::precondition_failed,
                     req.version()};
        if (!last_modified.empty()) res.set(http::field::last_modified, last_modified);
        ctx.Respond(std::move(res));
        return;
    }

    std::string type = types.ByExtension(Extension(name));
    // With no type known for the extension, up to the first 512 bytes decide. A failed read is
    // passed on as empty content and does not fail the request.
    if (type.empty()) {
        std::array<char, 512> head{};
        ssize_t n = ::pread(file->get(), head.data(), head.size(), 0);
        type = DetectContentType(std::string_view(head.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
    }

    // Uses the range that came out of the condition check, not the raw header.
    ParsedRanges parsed = ParseRange(cond.range, size);
    if (parsed.outcome == ParsedRanges::Outcome::kNoOverlap && size == 0) {
        // Clients that send a Range with every request still get an empty file.
        parsed = ParsedRanges{};
    }
    if (parsed.outcome != ParsedRanges::Outcome::kOk) {
        bool no_overlap = parsed.outcome == ParsedRanges::Outcome::kNoOverlap;
        Response res = ErrorResponse(req, Status::range_not_satisfiable,
                                     no_overlap ? "invalid range: failed to overlap" : "invalid range");
        if (no_overlap) res.set(http::field::content_range, "bytes */" + std::to_string(size));
        if (!last_modified.empty()) res.set(http::field::last_modified, last_modified);
        ctx.Respond(std::move(res));
        return;
    }
    std::int64_t sum = 0;
    for (const auto& r : parsed.ranges) sum += r.length;
    // Ranges that add up to more than the file are not worth the parts' overhead.
    if (sum > size) parsed.ranges.clear();

    FileResponse res{Status::ok, req.version()};
    if (!last_modified.empty()) res.set(http::field::last_modified, last_modified);
    res.set(http::field::accept_ranges, "bytes");
    res.body().file = file;
    if (parsed.ranges.empty()) {
        res.set(http::field::content_type, type);
        res.body().segments.push_back({"", true, 0, size});
    } else if (parsed.ranges.size() == 1) {
        const ByteRange& r = parsed.ranges.front();
        res.result(Status::partial_content);
        res.set(http::field::content_type, type);
        res.set(http::field::content_range, r.ContentRange(size));
        res.body().segments.push_back({"", true, r.start, r.length});
    } else {
        std::string boundary;
        // Each random byte becomes two hex digits, so the boundary needs no quoting in the header,
        // and file data is very unlikely to contain it.
        for (unsigned char b : util::GenerateRandomKey(30)) {
            static constexpr char kHex[] = "0123456789abcdef";
            boundary.push_back(kHex[b >> 4]);
            boundary.push_back(kHex[b & 0xF]);
        }
        res.result(Status::partial_content);
        res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
        bool first = true;
        for (const auto& r : parsed.ranges) {
            // The line break before a delimiter belongs to the delimiter, not to the data of the
            // part before it. The first part has nothing before it and starts without one.
            std::string head = first ? "" : "\r\n";
            first = false;
            head.append("--").append(boundary).append("\r\nContent-Range: ").append(r.ContentRange(size));
            head.append("\r\nContent-Type: ").append(type).append("\r\n\r\n");
            res.body().segments.push_back({std::move(head), false, 0, 0});
            res.body().segments.push_back({"", true, r.start, r.length});
        }
        res.body().segments.push_back({"\r\n--" + boundary + "--\r\n", false, 0, 0});
    }
    // Measured in a statement of its own: as an argument next to std::move(res) it could be
    // evaluated after the body had been moved away.
    std::uint64_t length = FileSegmentsBody::size(res.body());
    RespondFile(ctx, std::move(res), length);
}

// filepath.Clean for file-system paths: relative paths stay relative ("" is ".").
std::string CleanFsPath(std::string_view p) {
    bool rooted = !p.empty() && p.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t end = p.find('/', i);
        if (end == std::string_view::npos) end = p.size();
        std::string_view e = p.substr(i, end - i);
        i = end + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // ".." removes the element before it, but not another "..": "a/../../b" becomes
            // "../b". In a rooted path a ".." with nothing to remove is dropped, so "/../b"
            // becomes "/b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(e);
            }
            continue;
        }
        parts.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out.push_back('/');
        out.append(parts[k]);
    }
    if (out.empty()) out = ".";
    return out;
}

}  // namespace

Result<std::string> Rel(std::string_view base_in, std::string_view target_in) {
    std::string base = CleanFsPath(base_in);
    std::string target = CleanFsPath(target_in);
    // Equal paths must leave here. In the loop below both would reach their ends with equal empty
    // elements and it would never break.
    if (target == base) return std::string(".");
    auto fail = [&] {
        return Error::New("Rel: can't make " + std::string(target_in) + " relative to " +
                          std::string(base_in));
    };
    // "." stands for no elements at all. Left in place it would be compared as a name, and "a/b"
    // could not be made relative to it.
    if (base == ".") base.clear();
    bool base_rooted = !base.empty() && base.front() == '/';
    bool target_rooted = !target.empty() && target.front() == '/';
    if (base_rooted != target_rooted) return fail();

    std::size_t bl = base.size(), tl = target.size();
    std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
    while (true) {
        while (bi < bl && base[bi] != '/') ++bi;
        while (ti < tl && target[ti] != '/') ++ti;
        // Walks both paths element by element; b0 and t0 mark where the current elements start.
        // For "/srv/www" and "/srv/www/a/b", the loop stops with b0 at 8, the end of the base, and
        // t0 at 9, which gives "a/b".
        if (std::string_view(target).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
        if (bi < bl) ++bi;
        if (ti < tl) ++ti;
        b0 = bi;
        t0 = ti;
    }
    if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
    // The base was not used up, so the target lies elsewhere: for "/srv/www" and "/srv/www2" the
    // loop stops at "www" with b0 at 5, not 8.
    if (b0 != bl) return fail();
    return target.substr(t0);
}

Result<std::string> JoinInside(std::string_view folder, std::string_view rel) {
    // System calls take the path as a C string and would stop at the NUL, naming a different file
    // from the one checked here.
    if (rel.find('\0') != std::string_view::npos) return Error::New("(JoinInside) the path holds a NUL byte");
    std::size_t i = 0;
    while (i <= rel.size()) {
        std::size_t end = rel.find('/', i);
        if (end == std::string_view::npos) end = rel.size();
        // Only a whole element counts, so "a..b" is allowed. "a/../b" is refused although it would
        // stay inside, which spares any reasoning about where the dots lead.
        if (rel.substr(i, end - i) == "..") return Error::New("(JoinInside) the path leaves its folder");
        i = end + 1;
    }
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::string out(folder);
    if (out.empty()) out = ".";
    if (rel.empty() || rel == ".") return out;
    if (out.back() != '/') out.push_back('/');
    out.append(rel);
    return out;
}

void RespondNotFound(HttpContext& ctx) {
    ctx.Respond(ErrorResponse(ctx.request(), Status::not_found, "404 page not found"));
}

void ServeFile(HttpContext& ctx, const std::string& root, const std::string& file, const MimeTypes& types) {
    const std::string& url = ctx.path();
    constexpr std::string_view kIndexPage = "/index.html";
    // Decided on the URL alone, before the disk is touched, so the redirect is sent whether or not
    // the file exists. From "/docs/index.html", "./" leads to "/docs/".
    if (std::string_view(url).ends_with(kIndexPage)) {
        LocalRedirect(ctx, "./");
        return;
    }
    if (file.find('\0') != std::string::npos) {
        OpenFailed(ctx, ENOENT);
        return;
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; regular files
    // are read as usual. O_CLOEXEC keeps the descriptor out of programs the process starts.
    auto fd = std::make_shared<UniqueFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd->get() < 0) {
        OpenFailed(ctx, errno);
        return;
    }
    struct stat st {};
    // Asks the descriptor, not the name, so size and type belong to the file that will be read
    // even if the name is replaced meanwhile.
    if (::fstat(fd->get(), &st) != 0) {
        OpenFailed(ctx, errno);
        return;
    }
    if (!InsideRoot(fd->get(), file, root)) {
        RespondNotFound(ctx);
        return;
    }
    std::string name = file;
    if (S_ISDIR(st.st_mode)) {
        if (url.empty() || url.back() != '/') {
            // Relative to the request, so "/docs" with "docs/" becomes "/docs/". Without the
            // slash, relative links in the index page would resolve against the parent folder.
            LocalRedirect(ctx, EscapeUrlPath(BaseName(url)) + "/");
            return;
        }
        std::string index = file;
        while (!index.empty() && index.back() == '/') index.pop_back();
        index.append(kIndexPage);
        auto index_fd = std::make_shared<UniqueFd>(::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat index_st {};
        // The index may itself be a link, so it gets its own check. If any step fails, st still
        // describes the folder and the test below answers 404, even for an index that exists but
        // cannot be read.
        if (index_fd->get() >= 0 && ::fstat(index_fd->get(), &index_st) == 0 &&
            InsideRoot(index_fd->get(), index, root)) {
            fd = index_fd;
            st = index_st;
            // The content type is looked up by this name, so it must be the index file's and not
            // the folder's.
            name = index;
        }
    }
    // A folder without its index.html is not shown: a listing would give away every name in it.
    if (!S_ISREG(st.st_mode)) {
        OpenFailed(ctx, ENOENT);
        return;
    }
    ServeContent(ctx, fd, name, st, types);
}

}  // namespace quodex::web
