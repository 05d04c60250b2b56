#include "websocket/websocket_endpoint.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <utility>

#include "activecalls/clients/action_executor.hpp"
#include "activecalls/clients/action_intake.hpp"
#include "activecalls/clients/kivo_clients.hpp"
#include "configs/settings.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "webserver/http_context.hpp"
#include "webserver/request_users.hpp"
#include "websocket/origin_check.hpp"

namespace quodex::websocket {
namespace {

constexpr std::string_view kConnectAction = R"({"Action":"Connect"})";
constexpr std::string_view kDisconnectAction = R"({"Action":"Disconnect"})";

// Log lines built from several operands put one blank between each two.
template <class... Operands>
void LogOperands(std::string_view first, const Operands&... rest) {
    std::string line(first);
    ((line.append(" ").append(rest)), ...);
    log::Line(line);
}

// An Origin header the upgrade accepts: an absolute URL ("https://pbx.example.com") or an
// absolute path.
bool ParseableOrigin(std::string_view origin) {
    if (origin.empty()) return false;
    if (boost::urls::parse_uri(origin)) return true;
    return origin.front() == '/' && boost::urls::parse_origin_form(origin).has_value();
}

}  // namespace

WebsocketEndpoint::WebsocketEndpoint(EndpointParts parts) : parts_(std::move(parts)) {}

WebsocketEndpoint::~WebsocketEndpoint() = default;

void WebsocketEndpoint::Start(web::Router& router) {
    auto switches = parts_.settings.websocket();
    broadcaster_ = std::make_unique<Broadcaster>(parts_.publisher.Subscribe(*switches), map_,
                                                 [this](std::string_view owner) { return parts_.clients.IsMobile(owner); },
                                                 &stats_);
    if (switches->Debug > 0) log::Line("Setting up the Websocket Interface");
    router.Handle("/socket", UpgradeHandler(false));
    router.Handle("/socketdebug", UpgradeHandler(true));
}

bool WebsocketEndpoint::Debugging() const { return parts_.settings.websocket()->Debug > 0; }

web::HttpHandler WebsocketEndpoint::UpgradeHandler(bool debug) {
    return [this, debug](const std::shared_ptr<web::HttpContext>& ctx) {
        const auto& req = ctx->request();
        std::string_view origin = req[boost::beast::http::field::origin];
        if (!ParseableOrigin(origin)) {
            ctx->RespondStatus(web::HttpContext::Status::forbidden);
            return;
        }
        if (!OriginAllowed(origin, req[boost::beast::http::field::host], parts_.settings.websocket()->AllowedOrigins)) {
            log::Line(fmt::format("Websocket: refused a connection from {} with Origin {}", ctx->remote().ip,
                                  json::Quote(origin)));
            ctx->RespondStatus(web::HttpContext::Status::forbidden);
            return;
        }
        if (!boost::beast::websocket::is_upgrade(req)) {
            ctx->RespondStatus(web::HttpContext::Status::bad_request);
            return;
        }
        WebsocketSession::Accept(ctx->TakeStream(), *this, parts_.limits, debug, ctx->remote().ip, &stats_);
    };
}

void WebsocketEndpoint::OnAccepted(const std::shared_ptr<WebsocketSession>& s) {
    s->owner = map_.NextOwner();
    if (map_.Contains(s->owner)) {
        if (Debugging()) LogOperands("Websocket: ", s->origin(), "Duplicate connection (Error).");
        s->Close();
        return;
    }
    WithUser(s, [this, s](Result<configs::UserData> user) {
        if (s->debug) {
            // Consoles see every user's actions and the exchange's raw traffic: the administrator's,
            // or those of logged-in users at the addresses the settings name.
            bool admin = parts_.users.IsAdmin(s->cookies());
            if (!admin && !user.ok()) {
                s->Close();
                return;
            }
            if (!admin && !ConsoleAddress(s->remote_ip)) {
                log::Line(fmt::format("Websocket: refused a debug console to {}: not the administrator", s->remote_ip));
                s->Close();
                return;
            }
            if (!user.ok()) {
                // The administrator has no user record: a console that only watches.
                parts_.executor.Post([this, s] { Register(s, std::nullopt); });
                return;
            }
        } else if (!user.ok()) {
            log::Line("Error no userData : " + user.err.text());
            s->Close();
            return;
        }
        parts_.executor.Post([this, s, user = std::move(user.value)] { Register(s, user); });
    });
}

bool WebsocketEndpoint::ConsoleAddress(const std::string& ip) const {
    for (const auto& address : parts_.settings.websocket()->DebugConsoleAddresses)
        if (address == ip) return true;
    return false;
}

// Runs on the action executor, so the client exists before its first message is carried out.
void WebsocketEndpoint::Register(const std::shared_ptr<WebsocketSession>& s,
                                 const std::optional<configs::UserData>& user) {
    // The connection may have ended while its login was looked up: nothing is left to set up.
    if (s->ended) return;
    if (s->debug) {
        map_.InsertDebug(s->owner, s);
    } else {
        map_.Insert(s->owner, s);
        if (Debugging()) LogOperands("Websocket: ", s->origin(), "connected.");
    }
    s->Write(parts_.publisher.GetSummaryMessage());
    if (s->debug) LogOperands("XXXXXXXXXXXXXXXXXXXXXXXX ", s->target());
    if (user) parts_.intake.NewAction(s->owner, kConnectAction, *user, s);
    s->ReadNext();
}

void WebsocketEndpoint::OnMessage(const std::shared_ptr<WebsocketSession>& s, std::string message) {
    WithUser(s, [this, s, message = std::move(message)](Result<configs::UserData> user) mutable {
        if (!user.ok()) {
            auto reply = updates::KivoStringMessage(updates::kKivoErrorType, user.err.text());
            s->Write(reply);
            LogOperands("Error:  (Websocket:readWebsocketActions) Not logged-in.", *reply);
            s->Close();
            return;
        }
        // The next message is read only once this one was carried out: each connection's
        // requests run in the order it sent them.
        parts_.executor.Post([this, s, message = std::move(message), user = std::move(user.value)] {
            parts_.intake.NewAction(s->owner, message, user, s);
            s->ReadNext();
        });
    });
}

void WebsocketEndpoint::OnClosed(const std::shared_ptr<WebsocketSession>& s) {
    s->ended = true;
    if (s->owner.empty()) return;  // the handshake failed: nothing was set up
    if (Debugging()) LogOperands("Websocket: ", s->origin(), " connection got disconnected!");
    WithUser(s, [this, s](Result<configs::UserData> user) {
        parts_.executor.Post([this, s, user = std::move(user)] {
            if (user.ok()) {
                parts_.intake.NewAction(s->owner, kDisconnectAction, user.value, s);
            } else if (auto client = parts_.clients.Get(s->owner)) {
                // The login ended while connected. The client still goes: otherwise its record
                // and its softphone accounts in the exchange would outlive the connection.
                parts_.intake.NewAction(s->owner, kDisconnectAction, client->Userdata, s);
            }
            map_.Delete(s->owner);
        });
    });
}

void WebsocketEndpoint::WithUser(const std::shared_ptr<WebsocketSession>& s,
                                 std::function<void(Result<configs::UserData>)> then) {
    if (!web::RequestUsers::NeedsBlocking(s->cookies())) {
        then(parts_.users.GetUserData(s->cookies()));
        return;
    }
    parts_.run_blocking([this, s, then = std::move(then)] { then(parts_.users.GetUserData(s->cookies())); });
}

}  // namespace quodex::websocket
