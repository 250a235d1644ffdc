// Fuzzes the HLS listener's routes: the input is a few frames for a live path, then HTTP
// messages. Every message the engine accepts goes through the site's handler, with a guarded
// path, a live path, a root folder holding a file that is no Matroska and one that is; every
// answer must be one the listener can send (a known status, CORS on it, a well-framed
// response) and "wait" only for live resources.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "kx/h264.h"
#include "kx/memory.h"
#include "serve/access.hpp"
#include "serve/hls_site.hpp"
#include "serve/http_protocol.hpp"

using kxfuzz::check;

namespace {

struct Fixture {
    std::unique_ptr<kx::hls::Site> site;
    void *cam = nullptr;
    std::shared_ptr<kx::access::Policy> policy = std::make_shared<kx::access::Policy>();
    Fixture() {
        char dir[] = "/tmp/fuzz_hls_siteXXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        const std::string root = dir;
        if (FILE *f = fopen((root + "/junk.mkv").c_str(), "wb")) {
            fputs("not a matroska file", f);
            fclose(f);
        }
        kx::hls::SiteOptions o;
        o.root = root;
        site = std::make_unique<kx::hls::Site>(o);
        cam = site->addPath("/cam");
        site->addPath("/g/cam");
        policy->users.setPassword("alice", "secret");
        policy->streams.grant("/g", "alice", kx::access::kRead);
        auto p = policy;
        site->setAccess([p] { return p; });
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Fixture &fx = fixture();
    std::string_view in(reinterpret_cast<const char *>(data), size);
    // Frames: a count byte, then per frame a flags byte, a 2-byte length and the bytes.
    if (!in.empty()) {
        unsigned frames = static_cast<unsigned char>(in[0]) & 7;
        in.remove_prefix(1);
        static double clock = 0.0;
        while (frames-- > 0 && in.size() >= 3) {
            const unsigned flags = static_cast<unsigned char>(in[0]);
            size_t n = (static_cast<unsigned char>(in[1]) << 8 | static_cast<unsigned char>(in[2]));
            in.remove_prefix(3);
            n = n < in.size() ? n : in.size();
            video_h264_object *o = video_h264_object_new_with_data__IO(
                0, 0, 25.0f, 320, 240, static_cast<signed char>(flags & 3), 0.0, clock,
                static_cast<uint32_t>(n), in.data());
            clock += (flags & 4) ? -0.04 : 0.04;
            in.remove_prefix(n);
            if (o == nullptr) continue;
            o->videoCodec = (flags & 8) ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
            kx::hls::Site::tap(fx.cam, &o->object);
            kx_Object_delete__OI(&o->object);
        }
    }
    // Messages, each ending at its empty line (no bodies).
    while (!in.empty()) {
        size_t end = in.find("\r\n\r\n");
        const size_t n = end == std::string_view::npos ? in.size() : end + 4;
        kx::http::Request r;
        if (kx::http::parseRequest(in.data(), n, &r) == 0) {
            const bool head = r.method == "HEAD";
            if (head) r.method = "GET";
            kx::http::Peer peer;
            peer.ipv4 = 0x0100007F;
            peer.address = "127.0.0.1";
            const kx::http::Response a = fx.site->handle(r, peer);
            static const int kStatuses[] = {0, 200, 204, 400, 401, 403, 404, 405, 415, 503};
            bool known = false;
            for (int s : kStatuses) known |= a.status == s;
            check(known, "unexpected status");
            bool cors = false;
            for (const auto &h : a.headers) cors |= h.first == "Access-Control-Allow-Origin" && h.second == "*";
            check(cors, "no CORS header");
            if (a.status == 0) check(r.path.rfind("/cam/", 0) == 0 || r.path.rfind("/g/cam/", 0) == 0, "wait off a live path");
            if (a.status != 0) {
                const std::string bytes = kx::http::formatResponse(a, true, head);
                check(bytes.rfind("HTTP/1.1 ", 0) == 0, "status line");
                const size_t h = bytes.find("\r\n\r\n");
                check(h != std::string::npos, "header end");
                check(bytes.size() - (h + 4) == (head || a.status == 204 ? 0 : (a.body.empty() && a.shared ? a.shared->size() : a.body.size())), "body framing");
            }
        }
        in.remove_prefix(n);
    }
    return 0;
}
