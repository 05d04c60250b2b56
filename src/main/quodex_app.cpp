#include "main/quodex_app.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <mutex>
#include <thread>

#include "activecalls/ami/ami_link.hpp"
#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/ami/command_queue.hpp"
#include "activecalls/ami/dispatcher.hpp"
#include "activecalls/model/call_model.hpp"
#include "activecalls/model/model_reader.hpp"
#include "activecalls/updates/periodic_updates.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "configs/settings.hpp"
#include "configs/users_config.hpp"
#include "main/command_line.hpp"
#include "main/reload_handler.hpp"
#include "main/route_table.hpp"
#include "util/log.hpp"
#include "vmpassword/vmpassword.hpp"
#include "webserver/http_server.hpp"
#include "webserver/router.hpp"

namespace quodex::app {
namespace {

void FatalIf(const Error& err) {
    if (err) log::Fatal(err.text());
}

// The long-lived parts of the process, created once; start-up wires them together.
class Quodex {
public:
    explicit Quodex(const std::string& config_path)
        : settings_(config_path),
          model_reader_(model_),
          publisher_(model_.lock, model_reader_, [this] { return settings_.ami()->ForwardAmi; }),
          dispatcher_(model_.lock, EventTargets()),
          ami_link_(
              command_queue_, [this](std::string_view m) { dispatcher_.ProcessAmi(m); },
              [this] { return AmiLinkSettings(); }),
          server_(ioc_, router_) {}

    void Start(const std::string& php_cgi_found) {
        php_cgi_found_ = php_cgi_found;

        // Main configuration, then the users file.
        FatalIf(settings_.ReadQuodexConfig());
        FatalIf(users_.Read(settings_.quodex()->UsersConfFile));
        log::Printf("Starting Kivo {}", QUODEX_VERSION_TEXT);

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
        StartPortal(redirect_path);

        // The AMI side and the WebSocket endpoint, when the AMI settings are complete.
        auto active = settings_.ReadActiveCallsConfig();
        FatalIf(active.cdr_handle_err);
        if (active.err) {
            log::Line("AMI configuration is not complete. ActiveCalls is disabled");
        } else {
            StartActiveCalls();
            settings_.ReadWebsocketConfig();
            StartWebsocket();
        }

        // The routes of the process itself, then their twins under the prefix.
        auto reload = ReloadHandler([this] { Reload(); }, [this](std::function<void()> job) {
            boost::asio::post(blocking_, std::move(job));
        });
        const std::pair<const char*, web::HttpHandler> routes[] = {
            {"/", NotImplementedHandler("/")},
            {"/login", NotImplementedHandler("/login")},
            {"/adminlogin", NotImplementedHandler("/adminlogin")},
            {"/admin/", NotImplementedHandler("/admin/")},
            {"/logout", NotImplementedHandler("/logout")},
            {"/reload", reload},
            {"/php/", NotImplementedHandler("/php/")},
            {"/xml/", NotImplementedHandler("/xml/")},
        };
        for (const auto& [route, handler] : routes) router_.Handle(route, handler);
        for (const auto& [route, handler] : routes)
            if (std::string_view(route) != "/") router_.Handle(web::PrefixedPattern(redirect_path, route), handler);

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
    ami::EventTargets EventTargets() {
        ami::EventTargets t;
        t.updates = &publisher_;
        t.reload_config = [this] { ExchangeReloaded(); };
        return t;
    }

    // The exchange reloaded its configuration: so do we (main file and users file).
    void ExchangeReloaded() {
        FatalIf(settings_.ReadQuodexConfig());
        FatalIf(users_.Read(settings_.quodex()->UsersConfFile));
    }

    ami::AmiLinkSettings AmiLinkSettings() const {
        auto s = settings_.ami();
        return {s->ManagerHost, s->ManagerPort, s->ManagerUsername, s->ManagerPassword, s->DebugLevel};
    }

    // Static folders of the portal, under their own paths and under the prefix.
    void StartPortal(const std::string& prefix) {
        for (const char* route :
             {"/images/", "/css/", "/js/", "/templates/", "/i18n/", "/flash/", "/socket.io/", "/debug/"})
            HandleWithTwin(router_, prefix, route, NotImplementedHandler(route));
    }

    void StartActiveCalls() {
        auto flavour = settings_.flavour();
        if (flavour->Yeastar) log::Line("Applying Yeastar Configuration");
        if (flavour->NotFreePBX) log::Line("Applying NotFreePBX Configuration");
        if (flavour->Asterisk6) log::Line("Applying Asterisk-1.6 Configuration");
        ami_link_.Start();
        summary_ticker_ = updates::StartSummaryMessages(publisher_);
        detailed_ticker_ = updates::StartDetailedMessages(publisher_);
    }

    void StartWebsocket() {
        router_.Handle("/socket", NotImplementedHandler("/socket"));
        router_.Handle("/socketdebug", NotImplementedHandler("/socketdebug"));
    }

    // "/reload": every file and every group of settings, in start-up order.
    void Reload() {
        FatalIf(settings_.ReadQuodexConfig());
        FatalIf(users_.Read(settings_.quodex()->UsersConfFile));
        FatalIf(settings_.ReadWebserverConfig(php_cgi_found_));
        FatalIf(settings_.ReadActiveCallsConfig().cdr_handle_err);
        settings_.ReadWebsocketConfig();
    }

    configs::Settings settings_;
    configs::UsersConfig users_;
    std::string php_cgi_found_;

    model::CallModel model_;
    model::CallModelReader model_reader_;
    updates::UpdatePublisher publisher_;
    std::unique_ptr<updates::Ticker> summary_ticker_;
    std::unique_ptr<updates::Ticker> detailed_ticker_;
    ami::AmiCommandQueue command_queue_;
    ami::AmiDispatcher dispatcher_;
    ami::AmiLink ami_link_;

    boost::asio::io_context ioc_;
    boost::asio::thread_pool blocking_{2};
    web::Router router_;
    web::HttpServer server_;
};

}  // namespace

int Run(const std::vector<std::string>& args) {
    CommandLine cl = ParseCommandLine(args);

    // Located before anything else, even for --help and --version.
    auto located = configs::Settings::CheckQuodexConfigFile({cl.config_path});
    FatalIf(located.err);
    std::string php_cgi = configs::Settings::FindPhpCgi();
    FatalIf(ami::PrepareAmiPatterns());
    FatalIf(vmpassword::VoicemailPasswords::CheckPattern());

    log::SetPrefix("Kivo: ");

    if (cl.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (cl.version) {
        std::fputs(VersionText().c_str(), stdout);
        return 0;
    }

    // Lives until the process ends: there is no orderly shutdown.
    auto* process = new Quodex(located.value);
    process->Start(php_cgi);
    process->Serve();
    return 0;
}

}  // namespace quodex::app
