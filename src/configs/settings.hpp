#pragma once
// The process settings read from the main configuration file. Start-up creates one Settings and
// passes it to whoever needs it. Each group of values is an immutable snapshot: a reload publishes
// new snapshots while other threads keep reading the ones they hold.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "configs/config_file.hpp"
#include "configs/published.hpp"
#include "util/error.hpp"

namespace quodex::configs {

struct QuodexSettings {
    std::string BaseDir;
    std::string Language = "en";
    std::string UsersConfFile;
    // The portal's copies, refreshed at every read; the HTTP server keeps the ones it started with.
    std::string ListenPort = "80";
    std::string RedirectPath = "kivo";
};

struct WebserverSettings {
    std::string AdminPassword;  // empty: administrator login by password is refused
    std::string PhpCgiPath;
    // The HTTP server's limits, fixed at start: connections held at once (0: no cap), the
    // time a connection may sit without a request and the time a request head may take.
    long long HttpMaxConnections = 900;
    long long HttpMaxConnectionsPerAddress = 64;
    long long HttpIdleTimeout = 30;    // seconds
    long long HttpHeaderTimeout = 10;  // seconds
    // Failed logins per address and per account that cost nothing, and the longest wait the
    // following ones make (seconds); read when the portal starts.
    long long LoginFreeFailures = 5;
    long long LoginMaxWait = 900;
    // Client addresses and networks ("10.0.0.0/8") that may read /health and /metrics without
    // the administrator's session; loopback always may.
    std::vector<std::string> MonitoringAddresses;
    // HTTPS and WSS beside plain HTTP, when both files are named (PEM: the certificate chain,
    // server certificate first, and its private key). The files are read again on /reload;
    // the port and the redirect are fixed at start.
    std::string TlsCertificateFile;
    std::string TlsKeyFile;
    std::string TlsListenPort = "443";
    // Plain HTTP from other hosts is redirected to HTTPS.
    bool TlsRedirect = false;
    // Reverse proxies (addresses or networks) whose X-Forwarded-For is believed.
    std::vector<std::string> TrustedProxies;
};

struct AmiSettings {
    std::string ManagerHost = "localhost";
    std::string ManagerPort = "5038";
    std::string ManagerUsername;
    std::string ManagerPassword;
    // "Debug" of section AMI is read twice, independently: once as the switch that forwards
    // dispatched AMI messages to the clients, once as the reader's debug level.
    bool ForwardAmi = false;
    long long DebugLevel = 0;
    // Milliseconds between two watchdog ticks (reconnect attempts, CoreStatus probes); read at start.
    long long WatchdogInterval = 5000;
};

struct FlavourSettings {
    bool Yeastar = false;
    bool NotFreePBX = false;
    bool Asterisk6 = false;
};

struct CdrDbSettings {
    std::string Hostname;
    unsigned Port = 3306;
    std::string Database;
    std::string Username;
    std::string Password;
    std::string Table;
};

struct WebsocketSettings {
    long long Debug = 0;
    bool EnableAmiUpdates = true;
    bool EnableDetailedUpdates = true;
    bool EnableSummaryUpdates = true;
    bool EnableHangupUpdates = true;
    bool EnableFeedbackUpdates = true;
    bool EnableErrorUpdates = true;
    bool EnableClientActionUpdates = true;
    // Shared with the mobile app so that it can recognise a server of this system; there are no
    // built-in values. Empty when unset or of the wrong length.
    std::string MobileNonce;      // 32 characters: the nonce when there is nothing to digest
    std::string MobileNonceSalt;  // 20 characters, put before the digested values
    // Origins, besides the server's own (the request's Host), whose pages may open a WebSocket:
    // "https://app.example.com", or whatever the mobile app sends.
    std::vector<std::string> AllowedOrigins;
    // Client addresses that may open a debug console without the administrator's session.
    std::vector<std::string> DebugConsoleAddresses;
};

// The outcome of ReadActiveCallsConfig. The two errors lead to different ends: a CDR handle that
// cannot be created stops the process, incomplete AMI settings only keep the AMI side off.
struct ActiveCallsReadResult {
    Error cdr_handle_err;  // set: the caller logs it and stops the process
    Error err;             // "AMI Configuration Not Complete" or nothing
};

class Settings {
  public:
    // Creates the CDR database handle from freshly read settings. Installed by start-up (the
    // CDR module owns the handle); called on every ReadActiveCallsConfig. Without one no handle
    // is created.
    using CdrHandleFactory = std::function<Error(const CdrDbSettings&)>;

    explicit Settings(std::string config_path);

    // The first candidate that can be opened for reading.
    static Result<std::string> CheckQuodexConfigFile(const std::vector<std::string>& candidates);

    // Reads the file and the "Quodex" keys the rest depends on. An error is fatal for the caller.
    // Keeps the parsed file for the ReadXxxConfig calls below.
    Error ReadQuodexConfig();
    // Opens the portal's content folders below `base_dir`; the first that fails gives the error.
    static Error CheckBaseDir(const std::string& base_dir);
    // `php_cgi_found` is the interpreter FindPhpCgi located; a configured PhpCgiPath replaces it.
    // An error (no interpreter) is fatal for the caller.
    Error ReadWebserverConfig(const std::string& php_cgi_found);
    ActiveCallsReadResult ReadActiveCallsConfig();
    void ReadWebsocketConfig();

    void SetCdrHandleFactory(CdrHandleFactory factory);

    // "" when no interpreter matches `pattern`; otherwise the first match in byte order.
    static std::string FindPhpCgi(const std::string& pattern = "/*/bin/php*-cgi");

    const std::string& config_path() const { return config_path_; }
    std::shared_ptr<const ConfigFile> file() const { return file_.Load(); }
    std::shared_ptr<const QuodexSettings> quodex() const { return quodex_.Load(); }
    std::shared_ptr<const WebserverSettings> webserver() const { return webserver_.Load(); }
    std::shared_ptr<const AmiSettings> ami() const { return ami_.Load(); }
    std::shared_ptr<const FlavourSettings> flavour() const { return flavour_.Load(); }
    std::shared_ptr<const CdrDbSettings> cdr_db() const { return cdr_db_.Load(); }
    std::shared_ptr<const WebsocketSettings> websocket() const { return websocket_.Load(); }

  private:
    const std::string config_path_;
    // Serialises the readers: two reloads at once must not interleave their steps.
    std::mutex read_mu_;
    CdrHandleFactory cdr_handle_factory_;

    Published<ConfigFile> file_;
    Published<QuodexSettings> quodex_;
    Published<WebserverSettings> webserver_;
    Published<AmiSettings> ami_;
    Published<FlavourSettings> flavour_;
    Published<CdrDbSettings> cdr_db_;
    Published<WebsocketSettings> websocket_;
};

}  // namespace quodex::configs
