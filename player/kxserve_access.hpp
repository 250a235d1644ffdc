// kxserve's access policy and TLS certificate, made from its settings: what the server and
// its API listeners judge requests by. Made again on every reload; a refused one leaves the
// running ones in force.
#pragma once

#include <memory>
#include <string>

#include "serve/access.hpp"
#include "serve/serve_config.hpp"
#include "sys/tls.hpp"

namespace kxserve {

// The policy of the settings: users with clear passwords and those of the htdigest file (the
// file's realm must be the settings' realm for its users to log in), each path's read list
// and address ranges, the ranges at the door, the API's users. Null in *out when the
// settings restrict nothing, so that an open server judges nothing. False with *error when
// the htdigest file cannot be read or is malformed (the line is named, not shown).
bool policyOf(const kx::serveconf::Settings &s, std::shared_ptr<const kx::access::Policy> *out, std::string *error);

// The TLS listener's context from the certificate and key files; null in *out when the
// settings name no TLS listener. False with *error when the files cannot be read or the key
// does not match the certificate.
bool tlsContextOf(const kx::serveconf::Settings &s, std::shared_ptr<kx::tls::Context> *out, std::string *error);

}  // namespace kxserve
