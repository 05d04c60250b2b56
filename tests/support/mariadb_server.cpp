/*
 * Sets up and runs a MariaDB server in a temporary folder. The constructor creates the data files
 * once and then calls Launch, which starts the process and tries to connect until it answers.
 * Failures end up in error_, which a test should look at before it sends statements. Folder and
 * port belong to the object rather than the process, so Restart finds both again after Kill.
 */
#include "support/mariadb_server.hpp"

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace quodex::testing {
namespace {

std::vector<std::string> UserArgs() {
    // The server refuses to run as root unless told to.
    if (::geteuid() == 0) return {"--user=root"};
    return {};
}

}  // namespace

MariadbServer::MariadbServer() {
    // Picked once and kept, so a restarted server answers where the tests expect it.
    port_ = FreePort();
    // A temporary folder of its own: servers of tests running side by side otherwise share /tmp,
    // and the bootstrap of one can remove the temporary tables of another.
    std::filesystem::create_directories(dir_.path() / "tmp");
    // MariaDB takes --no-defaults only as the first option; it keeps the machine's own option
    // files from changing the test server.
    std::vector<std::string> install = {"--no-defaults", "--datadir=" + (dir_.path() / "data").string(),
                                        "--tmpdir=" + (dir_.path() / "tmp").string(),
                                        "--auth-root-authentication-method=normal", "--skip-test-db"};
    for (auto& a : UserArgs()) install.push_back(a);
    ChildProcess init("/usr/bin/mariadb-install-db", install);
    // A busy machine (parallel builds, sanitizer runs) can take minutes here.
    auto status = init.Wait(std::chrono::seconds(300));
    // No exit status at all is treated like a failed one, since the data folder can't be relied on
    // in either case.
    if (!status || *status != 0) {
        error_ = "mariadb-install-db failed: " + init.Stderr() + init.Stdout();
        return;
    }
    if (!Launch()) return;
}

// The process has to end before dir_ removes the files it works on.
MariadbServer::~MariadbServer() { server_.reset(); }

bool MariadbServer::Launch() {
    std::vector<std::string> args = {"--no-defaults",
                                     "--datadir=" + (dir_.path() / "data").string(),
                                     "--tmpdir=" + (dir_.path() / "tmp").string(),
                                     "--socket=" + (dir_.path() / "mysqld.sock").string(),
                                     "--pid-file=" + (dir_.path() / "mysqld.pid").string(),
                                     "--port=" + std::to_string(port_),
                                     "--bind-address=127.0.0.1",
                                     "--skip-grant-tables",
                                     "--skip-log-bin",
                                     "--innodb-buffer-pool-size=32M",
                                     "--log-error=" + (dir_.path() / "error.log").string()};
    for (auto& a : UserArgs()) args.push_back(a);
    server_ = std::make_unique<ChildProcess>("/usr/sbin/mariadbd", args);
    // At most 1200 tries with pauses of 100 ms, so about 120 seconds plus the time spent
    // connecting. A successful login, not the mere start of the process, counts as ready.
    for (int i = 0; i < 1200; ++i) {
        MYSQL* conn = mysql_init(nullptr);
        // Forces TCP, so the probe tests the same port that Query uses.
        unsigned int protocol = MYSQL_PROTOCOL_TCP;
        mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol);
        bool up = mysql_real_connect(conn, "127.0.0.1", "root", "", nullptr, port_, nullptr, 0) != nullptr;
        mysql_close(conn);
        if (up) {
            // Removes the message of an earlier failed start, because an empty error_ means that
            // the server is up.
            error_.clear();
            return true;
        }
        // A process that has already exited will not answer, so waiting any longer is pointless.
        if (!server_->Running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "mariadbd did not come up: " + server_->Stderr();
    return false;
}

// Each call opens and closes its own connection, so session state such as variables or temporary
// tables doesn't last from one call to the next.
std::vector<std::vector<std::string>> MariadbServer::Query(const std::string& sql, const std::string& database) {
    std::vector<std::vector<std::string>> rows;
    MYSQL* conn = mysql_init(nullptr);
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol);
    if (mysql_real_connect(conn, "127.0.0.1", "root", "", database.empty() ? nullptr : database.c_str(), port_,
                           nullptr, 0) == nullptr) {
        ADD_FAILURE() << "connect: " << mysql_error(conn);
        mysql_close(conn);
        return rows;
    }
    if (mysql_query(conn, sql.c_str()) != 0) {
        ADD_FAILURE() << sql << ": " << mysql_error(conn);
        mysql_close(conn);
        return rows;
    }
    // A statement without a result set, such as an INSERT, gives null here and so an empty list of
    // rows.
    if (MYSQL_RES* res = mysql_store_result(conn)) {
        unsigned int n = mysql_num_fields(res);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            std::vector<std::string> r;
            // SQL NULL arrives as a null pointer, which a std::string can't be built from. The
            // text "NULL" stored in a column looks the same to the caller.
            for (unsigned int i = 0; i < n; ++i) r.emplace_back(row[i] ? row[i] : "NULL");
            rows.push_back(std::move(r));
        }
        mysql_free_result(res);
    }
    mysql_close(conn);
    return rows;
}

void MariadbServer::Kill() {
    if (server_) server_->Kill();
    // Dropping the object makes a second Kill do nothing and leaves room for the process that
    // Launch creates.
    server_.reset();
}

bool MariadbServer::Restart() {
    // The old process must release the port and the data files before a new one can use them.
    Kill();
    return Launch();
}

}  // namespace quodex::testing
