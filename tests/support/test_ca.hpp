// Certificates for tests, made with the openssl tool into a temporary folder: a CA, a
// server certificate for localhost and 127.0.0.1 issued by it (with its key), one it issued
// for another name, and a second, unrelated CA. The folder goes with the object.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/rtsp_peer.hpp"

namespace kxtest {

class TestCa {
public:
    TestCa() {
        char tmpl[] = "/tmp/kxcaXXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            problem_ = "no temporary folder";
            return;
        }
        dir_ = tmpl;
        std::ofstream(path("openssl.cnf")) << kConfig;
        bool ok = makeCa("ca") && makeCa("other") &&
                  run({"req", "-new", "-config", path("openssl.cnf"), "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", path("server.key"), "-out",
                       path("server.csr"), "-subj", "/CN=kx test server"}) &&
                  run({"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                       "-set_serial", "2", "-days", "2", "-extfile", path("openssl.cnf"), "-extensions", "leaf",
                       "-out", path("server.pem")}) &&
                  run({"req", "-new", "-config", path("openssl.cnf"), "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", path("wrong.key"), "-out", path("wrong.csr"),
                       "-subj", "/CN=kx test elsewhere"}) &&
                  run({"x509", "-req", "-in", path("wrong.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                       "-set_serial", "3", "-days", "2", "-extfile", path("openssl.cnf"), "-extensions", "elsewhere",
                       "-out", path("wrong.pem")});
        if (!ok) problem_ = "the openssl tool could not make the certificates";
    }
    ~TestCa() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    TestCa(const TestCa &) = delete;
    TestCa &operator=(const TestCa &) = delete;

    // Empty when every file was made; else why not (skip the test with it).
    const std::string &problem() const { return problem_; }
    const std::string &dir() const { return dir_; }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    std::string caFile() const { return path("ca.pem"); }          // the issuing CA
    std::string otherCaFile() const { return path("other.pem"); }  // a CA that issued nothing here
    std::string certFile() const { return path("server.pem"); }    // localhost, 127.0.0.1
    std::string keyFile() const { return path("server.key"); }
    // Issued by the same CA for elsewhere.invalid only: a wrong name for any loopback address.
    std::string wrongNameCertFile() const { return path("wrong.pem"); }
    std::string wrongNameKeyFile() const { return path("wrong.key"); }

private:
    static constexpr const char *kConfig = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = kx test
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[elsewhere]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:elsewhere.invalid
)";

    bool run(std::vector<std::string> args) const {
        args.insert(args.begin(), "/usr/bin/openssl");
        return run_process(args, 60000) == 0;
    }
    bool makeCa(const char *name) const {
        std::string key = std::string(name) + ".key", pem = std::string(name) + ".pem";
        return run({"req", "-x509", "-config", path("openssl.cnf"), "-extensions", "ca", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", path(key.c_str()), "-out", path(pem.c_str()),
                    "-days", "2", "-subj", std::string("/CN=") + name});
    }

    std::string dir_;
    std::string problem_;
};

}  // namespace kxtest
