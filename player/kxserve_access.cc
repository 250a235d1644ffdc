/*
 * Builds kxserve's access policy and TLS context from its settings. policyOf first checks whether
 * any setting restricts access. If one does, it fills a fresh Policy from the htdigest file, the
 * clear passwords, the door ranges, each path's read list and ranges, and the API users.
 * tlsContextOf makes a server context only when a TLS listener is named. Both report failure
 * through *error and leave *out as it was.
 */
#include "player/kxserve_access.hpp"

#include <stdio.h>
#include <string.h>

#include <cerrno>

namespace kxserve {

namespace {

// Reads the whole file into *out. Returns false with *error when the file cannot be opened, a read
// fails, or the text passes kMax bytes.
bool readFile(const std::string &path, std::string *out, std::string *error) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = path + ": cannot be read (" + strerror(errno) + ")";
        return false;
    }
    out->clear();
    char chunk[16384];
    size_t n;
    // An htdigest file of a few thousand users is well under this.
    constexpr size_t kMax = 16u << 20;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && out->size() <= kMax) out->append(chunk, n);
    const bool failed = ferror(f) != 0 || out->size() > kMax;
    fclose(f);
    if (failed) *error = path + ": cannot be read (too large or a read error)";
    return !failed;
}

// Ranges the reader has checked already: a bad one here would be a fault of ours.
void addRanges(const std::vector<std::string> &texts, std::vector<kx::access::Cidr> *out) {
    for (const std::string &t : texts) {
        kx::access::Cidr c;
        // A text that fails to parse is dropped without being reported.
        if (kx::access::parseCidr(t, &c)) out->push_back(c);
    }
}

}  // namespace

bool policyOf(const kx::serveconf::Settings &s, std::shared_ptr<const kx::access::Policy> *out, std::string *error) {
    // Only ranges, API users or path entries count here. Clear-password users alone leave the
    // server open with no policy.
    bool restricts = !s.allow.empty() || !s.deny.empty() || !s.apiUsers.empty();
    for (const kx::serveconf::Path &p : s.paths)
        restricts = restricts || !p.read.empty() || !p.allow.empty() || !p.deny.empty();
    if (!restricts) {
        out->reset();
        return true;
    }
    auto policy = std::make_shared<kx::access::Policy>();
    policy->realm = s.realm;
    policy->allowBasic = s.basic != 0;
    if (!s.htdigest.empty()) {
        std::string text, why;
        if (!readFile(s.htdigest, &text, error)) return false;
        if (!policy->users.loadHtdigest(text, &why)) {
            *error = s.htdigest + ": " + why;
            return false;
        }
    }
    // A clear password of the settings answers every realm; it wins over the file's entry.
    for (const kx::serveconf::User &u : s.users) policy->users.setPassword(u.name, u.password);
    addRanges(s.allow, &policy->door.allow);
    addRanges(s.deny, &policy->door.deny);
    for (const kx::serveconf::Path &p : s.paths) {
        for (const std::string &user : p.read) policy->streams.grant(p.name, user, kx::access::kRead);
        // A path without ranges gets no pathRules entry, but its read grants were already added
        // above.
        if (p.allow.empty() && p.deny.empty()) continue;
        kx::access::AddressRules rules;
        addRanges(p.allow, &rules.allow);
        addRanges(p.deny, &rules.deny);
        policy->pathRules.emplace_back(p.name, std::move(rules));
    }
    for (const std::string &user : s.apiUsers) policy->api.grant("/", user, kx::access::kApi);
    *out = std::move(policy);
    return true;
}

bool tlsContextOf(const kx::serveconf::Settings &s, std::shared_ptr<kx::tls::Context> *out, std::string *error) {
    if (s.listenTls.empty()) {
        out->reset();
        return true;
    }
    std::unique_ptr<kx::tls::Context> c = kx::tls::Context::server(s.tlsCert, s.tlsKey, error);
    // Context::server fills *error itself, so a null context only needs to return false.
    if (c == nullptr) return false;
    *out = std::move(c);
    return true;
}

}  // namespace kxserve
