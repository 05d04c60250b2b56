#include "main/quodex_app.hpp"

#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "activecalls/ami/ami_link.hpp"
#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/ami/command_queue.hpp"
#include "activecalls/ami/dispatcher.hpp"
#include "activecalls/ami/permission_probe.hpp"
#include "activecalls/call_tracking.hpp"
#include "activecalls/clients/action_executor.hpp"
#include "activecalls/clients/action_intake.hpp"
#include "activecalls/clients/kivo_clients.hpp"
#include "activecalls/cdr/cdr_handle.hpp"
#include "activecalls/cdr/database_cdr_executor.hpp"
#include "activecalls/model/call_model.hpp"
#include "activecalls/model/model_reader.hpp"
#include "activecalls/push/kivo_apns.hpp"
#include "activecalls/push/push_services.hpp"
#include "activecalls/updates/periodic_updates.hpp"
#include "activecalls/updates/ticker.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "configs/settings.hpp"
#include "configs/users_config.hpp"
#include "main/command_line.hpp"
#include "main/reload_handler.hpp"
#include "main/route_table.hpp"
#include "memorysession/memory_sessions.hpp"
#include "metrics/monitoring_routes.hpp"
#include "util/cookie_session.hpp"
#include "util/elastix.hpp"
#include "util/log.hpp"
#include "util/program_run.hpp"
#include "vmpassword/vmpassword.hpp"
#include "webserver/client_address.hpp"
#include "webserver/http_server.hpp"
#include "webserver/portal.hpp"
#include "webserver/portal_request.hpp"
#include "webserver/request_users.hpp"
#include "webserver/router.hpp"
#include "webserver/tls_context.hpp"
#include "websocket/websocket_endpoint.hpp"

namespace quodex::app {
namespace {

void FatalIf(const Error& err) {
    if (err) log::Fatal(err.text());
}

// Every client connection, php-cgi run and file read takes a descriptor; the usual soft limit of
// 1,024 is far below what the hard limit allows, and running out stops the portal for everyone.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        log::Line("Error: the open files limit could not be raised to the hard limit");
}

// What the early phase of start-up locates on this machine.
struct Located {
    std::string php_cgi;
    std::string sqlite3;
    std::string search_path;  // PATH, handed on to the portal's scripts
};

// The long-lived parts of the process, created once; start-up wires them together.
class Quodex {
public:
    explicit Quodex(const std::string& config_path)
        : settings_(config_path),
          model_reader_(model_),
          publisher_(model_.lock, model_reader_, [this] { return settings_.ami()->ForwardAmi; }),
          cdr_executor_({settings_, cdr_handle_, &publisher_}),
          devices_({[this](const std::string& token, const std::string& payload,
                           std::chrono::seconds expiry) { return push_->SendApple(token, payload, expiry); },
                    [this](const std::string& token, const std::string& payload) {
                        return push_->SendGoogle(token, payload);
                    },
                    [this](std::function<void()> job) { boost::asio::post(push_pool_, std::move(job)); },
                    &publisher_,
                    {}}),
          clients_({model_, settings_, command_queue_, &publisher_, [this] { return publisher_.getSummaryMessage(); },
                    &devices_}),
          intake_({model_, settings_, command_queue_, &publisher_, clients_}),
          tracking_(events::HandlerContext{
              model_, users_, settings_, command_queue_, &publisher_, cdr_executor_,
              [this](const std::string& called, const std::string& calling, const std::string& call_id) {
                  devices_.Send(called, calling, call_id);
              }}),
          dispatcher_(model_.lock, tracking_.Targets(&clients_, [this] { ExchangeReloaded(); })),
          probe_([this](std::string text) { return !command_queue_.Push(text); }),
          ami_link_(
              command_queue_, [this](std::string_view m) { OnAmiMessage(m); }, [this] { return AmiLinkSettings(); }),
          server_(ioc_, router_) {}

    void Start(const Located& located) {
        php_cgi_found_ = located.php_cgi;
        // Every read of the AMI side's settings creates the CDR database handle anew.
        settings_.SetCdrHandleFactory([this](const configs::CdrDbSettings& s) {
            // Called with the file just read. Without the section there is no database to
            // correct; that is said (by TellCdrOff) when it becomes so, not at every re-read.
            if (!settings_.file()->HasSection("MysqlCdr")) {
                cdr_handle_.Clear();
                if (!cdr_off_.exchange(true)) cdr_off_untold_ = true;
                return Error();
            }
            cdr_off_ = false;
            cdr_handle_.Replace(s);
            return Error();
        });

        // Main configuration, then the users file.
        FatalIf(settings_.ReadQuodexConfig());
        FatalIf(users_.Read(settings_.quodex()->UsersConfFile));
        log::Printf("Starting Kivo {}", QUODEX_VERSION_TEXT);
        StartPush();

        // The port and the route prefix are fixed from here on.
        std::string listen_port = "80";
        std::string redirect_path = "kivo";
        auto file = settings_.file();
        if (auto port = file->String("Quodex", "ListenPort"); port.err) {
            log::Printf("quodex.cfg:  {}", port.err.text());
            log::Line("Quodex: ListenPort set to port 80 (Default)");
        } else {
            listen_port = port.value;
        }
        if (auto prefix = file->String("Quodex", "RedirectPath"); !prefix.err) redirect_path = prefix.value;

        // The web portal.
        FatalIf(settings_.ReadWebserverConfig(php_cgi_found_));
        StartPortal(redirect_path, located);

        // The AMI side and the WebSocket endpoint, when the AMI settings are complete.
        auto active = settings_.ReadActiveCallsConfig();
        FatalIf(active.cdr_handle_err);
        TellCdrOff();
        if (active.err) {
            log::Line("AMI configuration is not complete. ActiveCalls is disabled");
        } else {
            StartActiveCalls();
            settings_.ReadWebsocketConfig();
            StartWebsocket();
        }

        // The routes of the process itself, then their twins under the prefix.
        auto reload =
            ReloadHandler([this] { return Reload(); },
                          [this](std::function<void()> job) { boost::asio::post(blocking_, std::move(job)); },
                          [this](const web::HttpContext& ctx) {
                              return portal_->request_users().IsAdmin(web::CookieHeader(ctx));
                          });
        RegisterRoutes(router_, *portal_, reload, redirect_path);
        RegisterMonitoring(redirect_path);

        server_.SetLimits(web::HttpServerLimitsFrom(*settings_.webserver()));
        StartTls();
        FatalIf(ApplyWebSettings(false));
        if (auto err = server_.Listen("", listen_port))
            log::Fatal(fmt::format("Server can't start on ListenPort {} , {} \n", listen_port, err.text()));
    }

    // Serves until the process is killed.
    void Serve() {
        auto work = boost::asio::make_work_guard(ioc_);
        unsigned n = std::max(2u, std::thread::hardware_concurrency());
        std::vector<std::thread> threads;
        for (unsigned i = 1; i < n; ++i) threads.emplace_back([this] { ioc_.run(); });
        ioc_.run();
        for (auto& t : threads) t.join();
    }

private:
    // The exchange reloaded its configuration: the PHP side writes its configuration again, and
    // we re-read ours (main file and users file). Runs on the AMI reader thread, which waits.
    void ExchangeReloaded() {
        if (auto written = portal_->php().PhpWriteConfig(); written.err) log::Line(written.err.text());
        Error err = settings_.ReadQuodexConfig();
        if (!err) err = users_.Read(settings_.quodex()->UsersConfFile);
        ReportRereadFailure(err);
    }

    // At run time a file that cannot be read (broken, gone, or no descriptor left) must not stop
    // the exchange's users: what was read last stays in force. Only start-up is fatal.
    static void ReportRereadFailure(const Error& err) {
        if (err) log::Line("Error: the configuration was not re-read, the one in force stays: " + err.text());
    }

    // After the AMI side's settings were read: the log line of a configuration without a CDR
    // database, once each time it comes to be without one.
    void TellCdrOff() {
        if (cdr_off_untold_.exchange(false))
            log::Line("No [MysqlCdr] section in " + settings_.config_path() +
                      ": call-detail records are not corrected");
    }

    // The answers to the permission probes are ours alone; the probes go out once the
    // dispatcher has taken the login (and queued the reconciliation).
    void OnAmiMessage(std::string_view m) {
        if (probe_.Take(m)) return;
        bool login = ami::PermissionProbe::IsLoginSuccess(m);
        dispatcher_.ProcessAmi(m);
        if (login) probe_.Send();
    }

    void RegisterMonitoring(const std::string& prefix) {
        metrics::MonitoringParts parts{
            metrics::Process(),
            QUODEX_VERSION_TEXT,
            [this] {
                metrics::LiveCounts c;
                {
                    std::lock_guard lock(model_.lock);
                    c.calls = model_.calls.size();
                    c.channels = model_.CurrentChannels.size();
                }
                c.clients = clients_.size();
                c.link_alive = ami_link_.connected();
                return c;
            },
            [this] { return settings_.webserver()->MonitoringAddresses; },
            [this](const web::HttpContext& ctx) { return portal_->request_users().IsAdmin(web::CookieHeader(ctx)); },
            [this](std::function<void()> job) { boost::asio::post(blocking_, std::move(job)); }};
        RegisterMonitoringRoutes(router_, metrics::HealthHandler(parts), metrics::MetricsHandler(parts), prefix);
    }

    ami::AmiLinkSettings AmiLinkSettings() const {
        auto s = settings_.ami();
        return {s->ManagerHost, s->ManagerPort, s->ManagerUsername, s->ManagerPassword, s->DebugLevel};
    }

    // The portal and its static folders, under their own paths and under the prefix. The session
    // keys are drawn here, once: every cookie session ends with the process.
    void StartPortal(const std::string& prefix, const Located& located) {
        auto keys = util::SessionKeys::Generate();
        FatalIf(keys.err);
        util::ElastixPlaces elastix;
        elastix.sqlite3 = located.sqlite3;
        portal_ = std::make_unique<web::Portal>(web::PortalParts{
            settings_, users_, voicemail_, util::SessionCookies(std::move(keys.value)), std::move(elastix),
            located.search_path, phones_,
            [this](std::function<void()> job) { boost::asio::post(portal_pool_, std::move(job)); }});
        auto quodex = settings_.quodex();
        portal_->Start(router_, quodex->BaseDir, quodex->Language, prefix);
        phone_sweep_ = std::make_unique<updates::Ticker>(memorysession::MemorySessions::kSweepInterval,
                                                          [this] { phones_.deleteOldSessions(); });
    }

    // The two push channels exist from start to end; their settings are read once. A channel
    // that is not configured shows in the error of every notification it cannot send.
    void StartPush() {
        push_ = std::make_unique<push::PushServices>(push::ReadPushSettings(*settings_.file()));
        device_expiry_ = devices_.deleteOldiPhonesTimer();
    }

    void StartActiveCalls() {
        auto flavour = settings_.flavour();
        if (flavour->Yeastar) log::Line("Applying Yeastar Configuration");
        if (flavour->NotFreePBX) log::Line("Applying NotFreePBX Configuration");
        if (flavour->Asterisk6) log::Line("Applying Asterisk-1.6 Configuration");
        ami::AmiLinkTiming timing;
        timing.watchdog_interval = std::chrono::milliseconds(settings_.ami()->WatchdogInterval);
        timing.after_login = std::min(timing.after_login, timing.watchdog_interval);
        ami_link_.SetTiming(timing);
        ami_link_.Start();
        summary_ticker_ = updates::StartSummaryMessages(publisher_);
        detailed_ticker_ = updates::StartDetailedMessages(publisher_);
    }

    void StartWebsocket() {
        websocket_ = std::make_unique<websocket::WebsocketEndpoint>(websocket::EndpointParts{
            settings_, publisher_, intake_, action_executor_, clients_, portal_->request_users(),
            [this](std::function<void()> job) { boost::asio::post(portal_pool_, std::move(job)); },
            websocket::SessionLimits{}});
        websocket_->Start(router_);
    }

    // The HTTP servers' settings that may change while they run: the trusted proxies and the
    // certificate. A list or a certificate that is not usable keeps the one in force.
    Error ApplyWebSettings(bool reread_certificate) {
        auto web = settings_.webserver();
        auto proxies = web::TrustedProxies::Parse(web->TrustedProxies);
        if (proxies.err) return proxies.err;
        auto shared = std::make_shared<const web::TrustedProxies>(std::move(proxies.value));
        server_.SetTrustedProxies(shared);
        if (tls_server_) {
            tls_server_->SetTrustedProxies(shared);
            if (reread_certificate && !web->TlsCertificateFile.empty() && !web->TlsKeyFile.empty())
                return tls_->Load(web->TlsCertificateFile, web->TlsKeyFile);
        }
        return {};
    }

    // HTTPS and WSS on their own port, serving the same routes as plain HTTP, when the
    // certificate and key are named; fatal when they cannot be used.
    void StartTls() {
        auto web = settings_.webserver();
        if (web->TlsCertificateFile.empty() && web->TlsKeyFile.empty()) return;
        if (web->TlsCertificateFile.empty() || web->TlsKeyFile.empty())
            log::Fatal("TLS: TlsCertificateFile and TlsKeyFile are set together or not at all");
        FatalIf(tls_->Load(web->TlsCertificateFile, web->TlsKeyFile));
        tls_server_ = std::make_unique<web::HttpServer>(ioc_, router_, web::HttpServerLimitsFrom(*web));
        tls_server_->UseTls(tls_);
        if (auto err = tls_server_->Listen("", web->TlsListenPort))
            log::Fatal(fmt::format("Server can't start on TlsListenPort {} , {}", web->TlsListenPort, err.text()));
        if (web->TlsRedirect) server_.RedirectToHttps(web->TlsListenPort);
        log::Printf("HTTPS and WSS on port {}", web->TlsListenPort);
    }

    // "/reload": every file and every group of settings, in start-up order, up to the first that
    // fails (that one and those after it keep what they had).
    Error Reload() {
        Error err = settings_.ReadQuodexConfig();
        if (!err) err = users_.Read(settings_.quodex()->UsersConfFile);
        if (!err) err = settings_.ReadWebserverConfig(php_cgi_found_);
        if (!err) err = ApplyWebSettings(true);
        if (!err) err = settings_.ReadActiveCallsConfig().cdr_handle_err;
        TellCdrOff();
        if (!err) settings_.ReadWebsocketConfig();
        ReportRereadFailure(err);
        return err;
    }

    configs::Settings settings_;
    configs::UsersConfig users_;
    vmpassword::VoicemailPasswords voicemail_;
    std::string php_cgi_found_;

    model::CallModel model_;
    model::CallModelReader model_reader_;
    updates::UpdatePublisher publisher_;
    std::unique_ptr<updates::Ticker> summary_ticker_;
    std::unique_ptr<updates::Ticker> detailed_ticker_;
    ami::AmiCommandQueue command_queue_;
    cdr::CdrHandle cdr_handle_;
    std::atomic<bool> cdr_off_{false};         // the configuration read last has no [MysqlCdr]
    std::atomic<bool> cdr_off_untold_{false};  // ... and the log does not say so yet
    cdr::DatabaseCdrExecutor cdr_executor_;
    // Notification jobs use the channels and the registry: the pool is joined before either goes.
    std::unique_ptr<push::PushServices> push_;
    push::KivoAPNS devices_;
    boost::asio::thread_pool push_pool_{4};
    std::unique_ptr<updates::Ticker> device_expiry_;
    clients::KivoClients clients_;
    clients::ActionIntake intake_;
    clients::ActionExecutor action_executor_;
    activecalls::CallTracking tracking_;
    ami::AmiDispatcher dispatcher_;
    ami::PermissionProbe probe_;
    ami::AmiLink ami_link_;

    boost::asio::io_context ioc_;
    boost::asio::thread_pool blocking_{2};
    // php-cgi and sqlite3 runs of the portal; each waits at most its time limit.
    boost::asio::thread_pool portal_pool_{4};
    memorysession::MemorySessions phones_;
    std::unique_ptr<updates::Ticker> phone_sweep_;
    std::unique_ptr<web::Portal> portal_;
    web::Router router_;
    web::HttpServer server_;
    std::shared_ptr<web::TlsServerContext> tls_ = std::make_shared<web::TlsServerContext>();
    std::unique_ptr<web::HttpServer> tls_server_;
    std::unique_ptr<websocket::WebsocketEndpoint> websocket_;
};

}  // namespace

int Run(const std::vector<std::string>& args) {
    CommandLine cl = ParseCommandLine(args);

    // Located before anything else, even for --help and --version.
    auto located = configs::Settings::CheckQuodexConfigFile({cl.config_path});
    FatalIf(located.err);
    Located found;
    found.php_cgi = configs::Settings::FindPhpCgi();
    const char* path = std::getenv("PATH");
    found.search_path = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    found.sqlite3 = util::FindInPath("sqlite3", found.search_path);
    FatalIf(ami::PrepareAmiPatterns());
    FatalIf(vmpassword::VoicemailPasswords::CheckPattern());
    FatalIf(util::ElastixSso::CheckPattern());

    log::SetPrefix("Kivo: ");

    if (cl.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (cl.version) {
        std::fputs(VersionText().c_str(), stdout);
        return 0;
    }

    RaiseDescriptorLimit();
    // Lives until the process ends: there is no orderly shutdown.
    auto* process = new Quodex(located.value);
    process->Start(found);
    process->Serve();
    return 0;
}

}  // namespace quodex::app
