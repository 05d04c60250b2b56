#pragma once
// A portal served in-process over loopback: fixture installation files in a temporary folder,
// the real php-cgi and sqlite3 programs, the real HTTP server and the process's route table.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "configs/settings.hpp"
#include "configs/users_config.hpp"
#include "memorysession/memory_sessions.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "vmpassword/vmpassword.hpp"
#include "webserver/http_server.hpp"
#include "webserver/portal.hpp"
#include "webserver/router.hpp"

namespace quodex::testing {

class PortalTest : public ::testing::Test {
  protected:
    static constexpr const char* kMd5Key = "Kivo-Key10";
    static constexpr int kMd5KeyTimeAt = 3;
    static constexpr const char* kHashKey = "xyz";

    PortalTest();
    ~PortalTest() override;

    // The main configuration with `extra` lines in section Quodex; re-read as "/reload" does.
    void WriteConfig(const std::string& extra);
    void Reread();

    HttpReply Get(const std::string& target, const HttpHeaders& headers = {},
                  const std::string& method = "GET", const std::string& body = "",
                  const std::string& local = "") {
        return HttpGet(port_, target, headers, method, body, local);
    }
    HttpReply PostForm(const std::string& target, const std::string& form, HttpHeaders headers = {}) {
        headers["Content-Type"] = "application/x-www-form-urlencoded";
        return Get(target, headers, "POST", form);
    }
    // The "OSTREL-Quodex=..." pair of a successful login's Set-Cookie.
    std::string LoginCookie(const std::string& user, const std::string& password);
    std::string AdminCookie();

    std::uint16_t port() const { return port_; }
    std::string web() const { return (dir.path() / "web").string(); }

    LogCapture logs;
    TempDir dir;
    util::SessionKeys session_keys;
    std::unique_ptr<configs::Settings> settings;
    configs::UsersConfig users;
    std::unique_ptr<vmpassword::VoicemailPasswords> voicemail;
    memorysession::MemorySessions phones;
    // The clock of the waits after failed logins; it stands still unless a test moves it.
    std::atomic<std::int64_t> login_clock_ms{0};
    std::unique_ptr<web::Portal> portal;
    int reloads = 0;

  private:
    boost::asio::io_context ioc_;
    boost::asio::thread_pool pool_{2};
    web::Router router_;
    std::unique_ptr<web::HttpServer> server_;
    std::vector<std::thread> io_threads_;
    std::uint16_t port_ = 0;
};

// The value of the "OSTREL-Quodex" cookie a reply sets; nullopt when it sets none.
std::optional<std::string> SessionCookieSet(const HttpReply& reply);

}  // namespace quodex::testing
