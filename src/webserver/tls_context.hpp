#pragma once
// The server side of HTTPS and WSS: the certificate and key the listener presents, replaced as
// a whole when they are read again. A connection keeps the settings it was accepted with, so a
// new certificate applies to new connections only.
#include <memory>
#include <mutex>
#include <string>

#include "util/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quodex::web {

class TlsServerContext {
  public:
    TlsServerContext() = default;
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    // Reads the certificate chain (the server's certificate first, then its intermediates) and
    // the private key, both PEM. On success they serve every connection accepted from now on;
    // on failure the ones in force stay and the error names the file and what is wrong with it.
    Error Load(const std::string& chain_file, const std::string& key_file);

    // What new connections are set up with; nullptr before the first successful Load.
    std::shared_ptr<boost::asio::ssl::context> Current() const;

  private:
    mutable std::mutex mu_;
    std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace quodex::web
