#pragma once
// "/reload": re-reads the configuration while the process runs. A broken file stops the
// process, so only callers on this host (the exchange's reload hooks) may ask for it.
#include <functional>

#include "webserver/router.hpp"

namespace quodex::app {

using BlockingRunner = std::function<void(std::function<void()>)>;

// `reread` runs on `run_blocking` (file reads stay off the I/O threads); the answer follows it.
web::HttpHandler ReloadHandler(std::function<void()> reread, BlockingRunner run_blocking);

}  // namespace quodex::app
