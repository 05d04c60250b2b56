#pragma once
// "/health" and "/metrics": the server's state for monitoring. They are open to loopback
// clients, to addresses the configuration allows and to the administrator's session; anyone
// else gets 403. Each answer is built on the blocking runner: counting the calls takes the
// model lock, which an I/O thread must never wait for.
#include <functional>
#include <string>
#include <vector>

#include "metrics/metrics.hpp"
#include "webserver/router.hpp"

namespace quodex::metrics {

struct MonitoringParts {
    Metrics& metrics;
    std::string version;
    // Read for each answer; takes the model lock only long enough to count.
    std::function<LiveCounts()> counts;
    // The addresses and networks allowed besides loopback, as configured now.
    std::function<std::vector<std::string>()> allowed;
    std::function<bool(const web::HttpContext&)> is_admin;
    std::function<void(std::function<void()>)> run_blocking;
};

// Without the administrator's session: loopback, or an address `allowed` names.
bool MayReadWithoutSession(bool loopback, std::string_view ip, const std::vector<std::string>& allowed);

web::HttpHandler HealthHandler(MonitoringParts parts);
web::HttpHandler MetricsHandler(MonitoringParts parts);

}  // namespace quodex::metrics
