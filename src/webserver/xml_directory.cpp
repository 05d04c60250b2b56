/*
 * Turns a desk phone's request into a rendered page or a refusal. XmlHandler settles who is asking
 * from the query and the session kept under the phone's address, then ends in ServeXml for the
 * page asked for or in DisplayInXML for a login, relogin or error page. Both resolve a template
 * with XmlTemplatePath and render it over records built from the user, the request, the query and,
 * where there is one, PHP's JSON. The address keys both the sessions and the login limiter, and a
 * password has to pass the limiter before a session is made.
 */
#include "webserver/xml_directory.hpp"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "configs/users_config.hpp"
#include "memorysession/memory_sessions.hpp"
#include "webserver/content_type.hpp"
#include "webserver/login_limiter.hpp"
#include "webserver/mustache_render.hpp"
#include "webserver/php_bridge.hpp"
#include "webserver/portal_pages.hpp"
#include "webserver/portal_request.hpp"
#include "webserver/portal_responses.hpp"
#include "webserver/xml_template_path.hpp"

namespace quodex::web {
namespace {

namespace mustache = kainjow::mustache;

// Nested objects and arrays are converted recursively. Numbers become text, so 0 turns into "0"
// and not into a false value; booleans stay booleans, so a template section can test them.
mustache::data FromJson(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::object: {
            mustache::data out{mustache::data::type::object};
            for (const auto& [key, value] : v.get_object()) out.set(std::string(key), FromJson(value));
            return out;
        }
        case boost::json::kind::array: {
            mustache::data out{mustache::data::type::list};
            for (const auto& item : v.get_array()) out.push_back(FromJson(item));
            return out;
        }
        case boost::json::kind::string:
            return mustache::data(std::string(v.get_string()));
        case boost::json::kind::int64:
            return mustache::data(std::to_string(v.get_int64()));
        case boost::json::kind::uint64:
            return mustache::data(std::to_string(v.get_uint64()));
        case boost::json::kind::double_:
            return mustache::data(fmt::format("{}", v.get_double()));
        case boost::json::kind::bool_:
            return mustache::data(v.get_bool());
        case boost::json::kind::null:
            break;
    }
    // Only null gets here; as false, it makes a section named after it render nothing.
    return mustache::data(false);
}

using Context = MustacheContext;

Context JsonRecord(const boost::json::object& object) {
    Context out;
    for (const auto& [key, value] : object) out.emplace_back(std::string(key), FromJson(value));
    return out;
}

Context UserRecord(const configs::UserData& user) {
    return TextContext(UserContext(user));
}

// The path is escaped for the URI while the query is appended as it came, and the "?" is left out
// when there is no query. ContentLength is the size of the body held, not a header's value.
Context RequestRecord(const PortalRequest& req) {
    std::string uri = EscapeUrlPath(req.path);
    if (!req.raw_query.empty()) uri += "?" + req.raw_query;
    return TextContext({{"Method", req.method},
                        {"Proto", req.proto},
                        {"Host", req.host},
                        {"RemoteAddr", req.remote_ip + ":" + std::to_string(req.remote_port)},
                        {"RequestURI", uri},
                        {"ContentLength", std::to_string(req.body.size())}});
}

Context QueryRecord(const PortalRequest& req) {
    Context out;
    for (const auto& [key, value] : GetFirst(form::ParseQuery(req.raw_query)))
        out.emplace_back(key, mustache::data(value));
    return out;
}

// A missing key and an empty value both give "", so a caller that must tell them apart asks
// query.contains.
std::string FirstQueryValue(const form::Values& query, const std::string& key) {
    auto it = query.find(key);
    return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

XmlDirectory::XmlDirectory(XmlDirectoryParts parts) : parts_(std::move(parts)) {}

XmlReply XmlDirectory::XmlHandler(const PortalRequest& req) const {
    configs::UserData record = parts_.users.FindUser("", parts_.base_dir);
    const std::string& host = req.remote_ip;
    if (host.empty()) return DisplayInXML("error", req, record, Error::New("No RemoteAddr"));

    const form::Values query = form::ParseQuery(req.raw_query);
    const bool has_user = query.contains("user");
    const std::string user = FirstQueryValue(query, "user");
    if (has_user) {
        record = parts_.users.FindUser(user, parts_.base_dir);
        // Only a password tried counts; naming a user alone keeps or ends the phone's session.
        const bool password_tried = query.contains("pass");
        if (password_tried) {
            // Asked before the name or the password is judged, so a refused attempt neither
            // reaches Auth nor adds another failure. The user lookup comes first because the
            // limiter also goes by the account's extension.
            if (auto wait = parts_.limiter.RetryAfter(host, record.Extension); wait.count() > 0) {
                XmlReply refused;
                refused.status = 429;
                refused.retry_after = wait;
                return refused;
            }
        }
        // A record without an extension means no such user; a password tried is then counted with
        // an empty account, and the phone loses the session it had.
        if (record.Extension.empty()) {
            if (password_tried) parts_.limiter.Failed("XmlHandler", host, "", user);
            (void)parts_.sessions.Delete(host);
            return DisplayInXML("relogin", req, record, Error::New("Bad Username"));
        }
        if (password_tried) {
            if (record.Auth(FirstQueryValue(query, "pass"), parts_.voicemail)) {
                parts_.limiter.Succeeded(host, record.Extension);
                // Stored under the address, where the Get below finds it, so the login request
                // itself can go on to a page.
                parts_.sessions.New(host, record);
            } else {
                parts_.limiter.Failed("XmlHandler", host, record.Extension, user);
                (void)parts_.sessions.Delete(host);
                return DisplayInXML("relogin", req, record, Error::New("Bad Username/Password. "));
            }
        }
    }

    auto session = parts_.sessions.Get(host);
    if (!session.ok()) return DisplayInXML("login", req, record, session.err);
    const configs::UserData& phone_user = session.value.Userdata;
    // With a session for 101, `user=102` without a password ends it rather than switching users.
    if (has_user && user != session.value.Extension) {
        (void)parts_.sessions.Delete(host);
        return DisplayInXML("login", req, phone_user, {});
    }
    // Needs a value: `logout=1` ends the session, `logout=` does not.
    if (!FirstQueryValue(query, "logout").empty()) {
        (void)parts_.sessions.Delete(host);
        return DisplayInXML("login", req, phone_user, {});
    }
    return ServeXml(phone_user, req);
}

XmlReply XmlDirectory::DisplayInXML(std::string_view page, const PortalRequest& req,
                                    const configs::UserData& user, const Error& err) const {
    auto found = XmlTemplatePath(req, user, page);
    // Plain text rather than the error page: ServeXml falls back to this method, so a missing
    // template must not lead to yet another one.
    if (!found.ok()) return {400, "text/plain; charset=utf-8", found.err.text()};

    std::vector<Context> contexts;
    // A record without an extension describes no user, so it is left out of what the template
    // sees.
    if (!user.Extension.empty()) contexts.push_back(UserRecord(user));
    contexts.push_back(RequestRecord(req));
    contexts.push_back(QueryRecord(req));
    if (err) contexts.push_back(TextContext({{"Error", err.text()}}));
    return {200, parts_.mime.ByExtension(Extension(found.value.template_path)),
            RenderMustacheFile(found.value.template_path, contexts)};
}

XmlReply XmlDirectory::ServeXml(const configs::UserData& user, const PortalRequest& req) const {
    auto found = XmlTemplatePath(req, user, "");
    if (!found.ok()) return DisplayInXML("error", req, user, found.err);
    const XmlTemplate& page = found.value;

    if (page.data_source.empty()) {
        // The empty content type leaves it to be detected from the rendered body; with a data
        // source it follows the template's extension.
        return {
            200, "",
            RenderMustacheFile(page.template_path, {RequestRecord(req), QueryRecord(req), UserRecord(user)})};
    }
    auto data = parts_.php.PhpGetJson(page.data_source, user, req);
    // A failed script gives the error page, never the template without its data.
    if (!data.ok()) return DisplayInXML("error", req, user, data.err);
    return {200, parts_.mime.ByExtension(Extension(page.template_path)),
            RenderMustacheFile(page.template_path, {JsonRecord(data.value), RequestRecord(req),
                                                    QueryRecord(req), UserRecord(user)})};
}

}  // namespace quodex::web
