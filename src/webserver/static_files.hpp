#pragma once
// Serving files from a folder the way browsers and caches expect of a static file server:
// content type by extension or sniffed, Last-Modified and conditional requests, single and
// multiple byte ranges, folders answered with their index.html (never with a listing).
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quodex::web {

class HttpContext;
class MimeTypes;

// `target` relative to `base` (both cleaned first): "." for equal paths, the rest of the target
// after the base otherwise. A target outside the base, or one absolute and the other not, is an
// error ("Rel: can't make <target> relative to <base>"); the result never holds "..".
Result<std::string> Rel(std::string_view base, std::string_view target);

// `folder` joined with the relative path `rel`, or an error when the result could leave the
// folder (a ".." element) or cannot name a file (a NUL byte).
Result<std::string> JoinInside(std::string_view folder, std::string_view rel);

// Answers `ctx` with the file or folder `file`, which lies in `root`. The request path decides
// the redirects: a path ending in "/index.html" goes to its folder, a folder asked for without
// its trailing slash gets it added. A folder without an index.html, and anything that symbolic
// links resolve to outside `root`, is not found. The file is opened and inspected on the calling
// thread; its bytes are read while the answer is written. The context's default headers are
// applied to file answers as well.
void ServeFile(HttpContext& ctx, const std::string& root, const std::string& file, const MimeTypes& types);

// The file server's answer for a file that is not there.
void RespondNotFound(HttpContext& ctx);

}  // namespace quodex::web
