#pragma once
// A certificate authority made up for one test run with the openssl program: a root, certificates
// it signed for a server on this machine and for a client, and certificates it did not sign, so
// that tests can exercise TLS verification against real peers without any fixed key material.
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quodex::testing {

struct PemPair {
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    std::string cert_pem;
    std::string key_pem;
};

class ThrowawayCa {
  public:
    // Throws std::runtime_error when openssl is missing or fails.
    ThrowawayCa();
    ThrowawayCa(const ThrowawayCa&) = delete;
    ThrowawayCa& operator=(const ThrowawayCa&) = delete;

    // One instance per test program: generating keys costs a moment.
    static const ThrowawayCa& Shared();

    // The root; ca().cert_file is the trust file clients are given.
    const PemPair& ca() const { return ca_; }
    // "localhost" with the names DNS:localhost and IP:127.0.0.1, signed by the root.
    const PemPair& server() const { return server_; }
    // A client certificate signed by the root.
    const PemPair& client() const { return client_; }
    // Self-signed "localhost" with the same names as server(): trusted by nobody.
    const PemPair& untrusted_server() const { return untrusted_server_; }
    // Self-signed client certificate.
    const PemPair& untrusted_client() const { return untrusted_client_; }
    // Signed by the root, but only for the name "wrong.example".
    const PemPair& wrong_name_server() const { return wrong_name_server_; }

  private:
    void Openssl(const std::vector<std::string>& args) const;
    PemPair SelfSigned(const std::string& name, const std::string& subject,
                       const std::string& extensions) const;
    PemPair Signed(const std::string& name, const std::string& subject, const std::string& extensions,
                   int serial) const;
    PemPair Load(const std::string& name) const;

    TempDir dir_;
    std::string openssl_;
    std::filesystem::path config_;
    PemPair ca_, server_, client_, untrusted_server_, untrusted_client_, wrong_name_server_;
};

}  // namespace quodex::testing
