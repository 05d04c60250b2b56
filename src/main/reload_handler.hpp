#pragma once
// "/reload": re-reads the configuration while the process runs. Only callers on this host (the
// exchange's reload hooks) and the portal's administrator may ask for it. A re-read that fails
// keeps the configuration in force and is answered with 500 and the reason.
#include <functional>

#include "util/error.hpp"
#include "webserver/router.hpp"

namespace quodex::app {

using BlockingRunner = std::function<void(std::function<void()>)>;
// Whether the request comes from the portal's administrator; may block (an Elastix lookup).
using AdminCheck = std::function<bool(const web::HttpContext&)>;

// `reread` runs on `run_blocking` (file reads stay off the I/O threads), and so does `is_admin`
// for callers from elsewhere; the answer follows. Without `is_admin` only this host may reload.
web::HttpHandler ReloadHandler(std::function<Error()> reread, BlockingRunner run_blocking,
                               AdminCheck is_admin = {});

}  // namespace quodex::app
