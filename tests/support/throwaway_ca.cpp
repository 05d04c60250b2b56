/*
 * Builds a small set of TLS certificates by running the openssl program inside a temporary folder.
 * The constructor writes the config, creates the root, and then derives the other pairs, either
 * signed by that root or self-signed. Both routes end in Load, which reads the files back, so a
 * PemPair carries paths as well as PEM text. The paths stay valid only while the object, and with
 * it the folder, lives.
 */
#include "support/throwaway_ca.hpp"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "util/program_run.hpp"

namespace quodex::testing {
namespace {

// Extensions are spelled out here so that the result does not depend on the system's openssl.cnf.
constexpr const char* kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[wrong_name_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
[client_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
)";

// `-nodes` leaves the private key unencrypted, so no step has to supply a passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                          "-nodes"};

}  // namespace

ThrowawayCa::ThrowawayCa() {
    const char* path = std::getenv("PATH");
    openssl_ = util::FindInPath("openssl", path != nullptr ? path : "/usr/bin:/bin");
    if (openssl_.empty()) throw std::runtime_error("the openssl program is not installed");
    config_ = dir_.Write("openssl.cnf", kConfig);

    // The root has to come first: Signed reads it back from disk as ca.crt and ca.key, the names
    // that result from "ca" here.
    ca_ = SelfSigned("ca", "/CN=Quodex Throwaway Test CA", "ca_ext");
    server_ = Signed("server", "/CN=localhost", "server_ext", 1001);
    client_ = Signed("client", "/CN=quodex push client", "client_ext", 1002);
    wrong_name_server_ = Signed("wrong-name", "/CN=wrong.example", "wrong_name_ext", 1003);
    // Same subject and extensions as the signed counterparts, so a rejection comes down to the
    // missing signature by the root.
    untrusted_server_ = SelfSigned("untrusted-server", "/CN=localhost", "server_ext");
    untrusted_client_ = SelfSigned("untrusted-client", "/CN=quodex push client", "client_ext");
}

// Built on the first call. If the constructor throws, the static stays uninitialised and the next
// call tries again.
const ThrowawayCa& ThrowawayCa::Shared() {
    static const ThrowawayCa ca;
    return ca;
}

void ThrowawayCa::Openssl(const std::vector<std::string>& args) const {
    util::ProgramRun run;
    run.program = openssl_;
    run.args = args;
    // Relative names such as "ca.key" in the arguments resolve inside the temporary folder.
    run.working_dir = dir_.path().string();
    run.time_limit = std::chrono::seconds(30);
    auto out = util::RunProgram(run);
    if (!out.ok()) throw std::runtime_error("openssl " + args.front() + ": " + out.err.text());
}

PemPair ThrowawayCa::Load(const std::string& name) const {
    PemPair p;
    p.cert_file = dir_.path() / (name + ".crt");
    p.key_file = dir_.path() / (name + ".key");
    p.cert_pem = ReadFile(p.cert_file);
    p.key_pem = ReadFile(p.key_file);
    // ReadFile returns an empty string for a missing file, so this catches absent output as well
    // as empty output.
    if (p.cert_pem.empty() || p.key_pem.empty()) throw std::runtime_error("openssl wrote no " + name);
    return p;
}

PemPair ThrowawayCa::SelfSigned(const std::string& name, const std::string& subject,
                                const std::string& extensions) const {
    // With `-x509`, req writes a finished self-signed certificate instead of a signing request.
    std::vector<std::string> args = {"req",         "-x509",   "-new", "-config", config_.string(),
                                     "-extensions", extensions};
    args.insert(args.end(), kNewKey.begin(), kNewKey.end());
    args.insert(args.end(),
                {"-keyout", name + ".key", "-out", name + ".crt", "-days", "7", "-subj", subject});
    Openssl(args);
    return Load(name);
}

PemPair ThrowawayCa::Signed(const std::string& name, const std::string& subject,
                            const std::string& extensions, int serial) const {
    std::vector<std::string> req = {"req", "-new", "-config", config_.string()};
    req.insert(req.end(), kNewKey.begin(), kNewKey.end());
    req.insert(req.end(), {"-keyout", name + ".key", "-out", name + ".csr", "-subj", subject});
    Openssl(req);
    // The second step turns the request into a certificate signed by the root. The extensions are
    // named here because the request carries none, and the callers pass different serials because
    // one issuer must not use a serial twice.
    Openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial",
             std::to_string(serial), "-days", "7", "-extfile", config_.string(), "-extensions", extensions,
             "-out", name + ".crt"});
    return Load(name);
}

}  // namespace quodex::testing
