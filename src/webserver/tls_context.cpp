// Asio compiles its TLS parts here, once (BOOST_ASIO_SEPARATE_COMPILATION): this is the only
// unit of the process that sets up server-side TLS.
#include <boost/asio/ssl/impl/src.hpp>

#include "webserver/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <fmt/format.h>

namespace quodex::web {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2 suites with forward secrecy and an AEAD cipher only; TLS 1.3 suites are all of that
// kind and keep OpenSSL's defaults.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The oldest OpenSSL error of the failed call, without OpenSSL's codes; the queue is emptied.
std::string OpensslReason(const boost::system::error_code& ec) {
    std::string reason;
    unsigned long code = ERR_get_error();
    if (code != 0) {
        const char* text = ERR_reason_error_string(code);
        reason = text != nullptr ? text : "";
    }
    ERR_clear_error();
    if (reason.empty()) reason = ec.message();
    return reason;
}

}  // namespace

Error TlsServerContext::Load(const std::string& chain_file, const std::string& key_file) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
        ERR_clear_error();
        return Error::New("TLS: this OpenSSL cannot offer TLS 1.2 with the ciphers the server uses");
    }
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                     ssl::context::single_dh_use);
    // The server's order of ciphers wins; renegotiation is a denial-of-service lever, refused.
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    // Sessions are not resumed from a cache: a restart or a new certificate would drop them
    // anyway, and the portal makes few connections.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(native, 0);

    // The key first: a certificate that does not match it then leaves the pair incomplete,
    // which the check below names in plain words.
    boost::system::error_code ec;
    ctx->use_private_key_file(key_file, ssl::context::pem, ec);
    if (ec) return Error::New(fmt::format("TLS: key file {}: {}", key_file, OpensslReason(ec)));
    ctx->use_certificate_chain_file(chain_file, ec);
    if (ec) return Error::New(fmt::format("TLS: certificate file {}: {}", chain_file, OpensslReason(ec)));
    if (SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        return Error::New(
            fmt::format("TLS: the key in {} does not belong to the certificate in {}", key_file, chain_file));
    }
    std::lock_guard lock(mu_);
    current_.swap(ctx);
    return {};
}

std::shared_ptr<ssl::context> TlsServerContext::Current() const {
    std::lock_guard lock(mu_);
    return current_;
}

}  // namespace quodex::web
