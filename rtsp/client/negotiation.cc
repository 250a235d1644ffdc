// Session negotiation: OPTIONS, DESCRIBE, SETUP per media section, PLAY; authorization
// after 401, redirects, keep-alive and command requests.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <string_view>

#include "core/log.hpp"
#include "kx/h264.h"
#include "kx/memory.h"
#include "kx/string.h"
#include "kx/structlist.h"
#include "kx/time.h"
#include "rtsp/client/answer.hpp"
#include "rtsp/client/item.hpp"
#include "rtsp/client/request.hpp"
#include "rtsp/client/text.hpp"
#include "rtsp/client/url.hpp"
#include "rtsp/transport.hpp"

#define NEG_LOGE(label, fmt, ...) KX_LOG_ERROR_AT(5, __LINE__, label, fmt __VA_OPT__(, ) __VA_ARGS__)
#define NEG_LOGI(label, fmt, ...) KX_LOG_INFO_AT(5, __LINE__, label, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace kx::rtsp {

namespace {

// Compared after a pre-increment, so the third 401 in a row fails. A 200 answer to OPTIONS or
// DESCRIBE resets the count.
constexpr int kMaxAuthTries = 2;   // 401 answers in a row before the connection is reset
// m.redirects is never reset in this file, so the limit covers every redirect the item follows.
constexpr int kMaxRedirects = 8;   // redirects before a playing session

// A null path becomes an empty path in the URL.
std::string urlOf(rtspClient_item *it) {
    return itemUrl(it, it->path ? it->path : "");
}

// Before a 401 brought a challenge there is no m.auth, and the header is empty.
std::string authFor(rtspClient_item *it, const char *method, const std::string &uri) {
    ItemImpl &m = impl(it);
    return m.auth ? m.auth->header(method, uri) : std::string();
}

// Replaces the pending output and zeroes sent and recvLen, so the answer is read from the buffer's
// start. The status is stored through atomic_ref because another thread may read it meanwhile.
void setRequest(rtspClient_item *it, std::string text, unsigned char status) {
    ItemImpl &m = impl(it);
    m.out = std::move(text);
    m.sent = 0;
    m.recvLen = 0;
    std::atomic_ref<unsigned char>(it->status).store(status, std::memory_order_relaxed);
}

int prepareDescribe(rtspClient_item *it) {
    // cseq is raised before each request, so every request carries a new number.
    ++it->cseq;
    std::string url = urlOf(it);
    setRequest(it, describeRequest(url, it->cseq, authFor(it, "DESCRIBE", url)), RTSPCLIENT_STATUS_DESCRIBE);
    return 1;
}

// Our SSRC and CNAME for the receiver reports, once per item.
void nameReports(rtspClient_item *it, const sockaddr_storage &local) {
    ItemImpl &m = impl(it);
    // SSRC 0 means "not chosen yet", so the draw repeats until it is nonzero; later calls keep the
    // value.
    if (m.ssrc == 0) {
        std::random_device rd;
        while (m.ssrc == 0) m.ssrc = rd();
    }
    // If inet_ntop fails, text stays empty and the CNAME is the prefix alone.
    char text[INET6_ADDRSTRLEN] = "";
    const void *a = local.ss_family == AF_INET6
                        ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 &>(local).sin6_addr)
                        : static_cast<const void *>(&reinterpret_cast<const sockaddr_in &>(local).sin_addr);
    inet_ntop(local.ss_family, a, text, sizeof text);
    m.cname = std::string("rtspClient@") + text;
}

// The port pair of a track that goes over UDP, on the address of the connection's own end;
// the connection's peer is the server whose datagrams are taken. False after the record.
bool openPorts(rtspClient_item *it, MediaTrack *t, const char *label) {
    ItemImpl &m = impl(it);
    sockaddr_storage local{};
    // serverAddress becomes the TCP peer, against which fromServer checks every datagram.
    socklen_t len = sizeof local, peerLen = sizeof m.serverAddress;
    if (getsockname(it->sock, reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
        getpeername(it->sock, reinterpret_cast<sockaddr *>(&m.serverAddress), &peerLen) != 0 ||
        !bindPortPair(local, t)) {
        int err = errno;
        NEG_LOGE(label, "Bind the UDP ports for the server:\"%s\" error:\"%s\",sock=%d.", m.server.c_str(),
                 kx::errtext(err), it->sock);
        errno = 0;
        return false;
    }
    // Names for the reports are set only once the ports are bound.
    nameReports(it, local);
    return true;
}

// Next SETUP: 1 prepared, 0 no video or audio section left, -1 failure.
int prepareSetup(rtspClient_item *it) {
    static const char *const label = "rtspClient_private_client_do_6_prepareSETUP";
    ItemImpl &m = impl(it);
    // nextSection moves past a section before it is checked, so a failing section is not tried
    // again; only the 401 path in recvAnswer steps back one.
    while (m.nextSection < m.sections.size()) {
        const MediaSection &s = m.sections[m.nextSection++];
        bool video = s.media == "video" && s.rtp;
        bool audio = s.media == "audio" && s.rtp;
        // Application sections are skipped; any other media, or a section without RTP, fails the
        // whole negotiation.
        if (s.media == "application") continue;
        if (!video && !audio) {
            NEG_LOGE(label, "Invalid data for the server:\"%s\",sock=%d,data:\"%.*s\".", m.server.c_str(), it->sock,
                     static_cast<int>(std::min<size_t>(s.text.size(), 256)), s.text.data());
            return -1;
        }
        if (s.payloadType < 0 || !s.hasControl) {
            NEG_LOGE(label, "No \"a=control:\" for the server:\"%s\",sock=%d,data:\"%.*s\".", m.server.c_str(),
                     it->sock, static_cast<int>(std::min<size_t>(s.text.size(), 256)), s.text.data());
            return -1;
        }
        if (video) {
            // Any encoding other than H265 is treated as H.264.
            const bool h265 = iequals(s.encoding, "H265");
            // Decoding order numbers (DONL fields in every unit) are not taken apart.
            if (h265 && spropMaxDonDiff(s.text) != 0) {
                NEG_LOGE(label,
                         "The server:\"%s\" sends H.265 with decoding order numbers (sprop-max-don-diff), which "
                         "are not supported,sock=%d,data:\"%.*s\".",
                         m.server.c_str(), it->sock, static_cast<int>(std::min<size_t>(s.text.size(), 256)),
                         s.text.data());
                return -1;
            }
            it->videoCodec = h265 ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
            it->videoPayloadType = static_cast<unsigned char>(s.payloadType);
            m.videoClockRate = s.clockRate;
            std::string code;
            // If the parameter sets cannot be read, negotiation goes on with an empty videoCode.
            if (h265 ? spropH265ParameterSets(s.text, code) : spropParameterSets(s.text, code)) {
                m.videoCode = code;
            } else {
                NEG_LOGE(label, "Get video code from the server:\"%s\" error,sock=%d,data:\"%.*s\".", m.server.c_str(),
                         it->sock, static_cast<int>(std::min<size_t>(s.text.size(), 256)), s.text.data());
                m.videoCode.clear();
            }
        } else {
            it->audioPayloadType = static_cast<unsigned char>(s.payloadType);
        }
        // Tells recvAnswer whether the SETUP in flight is the video track's, so that only that
        // answer sets videoChannel.
        m.videoSetup = video;
        std::string url = setupUrl(it->controlURL ? it->controlURL : "", s.control);
        auto track = std::make_unique<MediaTrack>();
        track->video = video;
        track->payloadType = static_cast<uint8_t>(s.payloadType);
        // A video section without a clock rate gets 90000; audio stays 0.
        track->clockRate = s.clockRate != 0 ? s.clockRate : video ? 90000u : 0u;
        // The TCP channels 0 and 2 match the "0-1" and "2-3" interleaved ranges asked for below;
        // the video channel may be replaced by the server's answer.
        track->channel = video ? 0 : 2;
        Transport udp;
        if (m.udp) {
            if (!openPorts(it, track.get(), label)) return -1;
            udp.hasClientPort = true;
            udp.clientPort[0] = track->clientPort;
            udp.clientPort[1] = static_cast<uint16_t>(track->clientPort + 1);
        }
        // Pushed before the request goes out, so that recvAnswer fills m.tracks.back() from the
        // SETUP answer.
        m.tracks.push_back(std::move(track));
        ++it->cseq;
        std::string session = it->session ? it->session : "", auth = authFor(it, "SETUP", url);
        setRequest(it,
                   m.udp ? setupRequestFor(url, formatTransport(udp), it->cseq, session, auth)
                         : setupRequest(url, video ? "0-1" : "2-3", it->cseq, session, auth),
                   RTSPCLIENT_STATUS_SETUP);
        return 1;
    }
    return 0;
}

void preparePlay(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    ++it->cseq;
    std::string control = it->controlURL ? it->controlURL : "";
    setRequest(it, playRequest(control, it->cseq, it->session ? it->session : "", authFor(it, "PLAY", control)),
               RTSPCLIENT_STATUS_PLAY);
    // The SDP text and sections are not needed once every SETUP is done.
    m.sdp.clear();
    m.sections.clear();
    m.nextSection = 0;
    clearInbox(it);
    // Over TCP the video track's statistics and RTCP come through the depacketizer; over UDP
    // straight from the sockets.
    if (m.udp) {
        // Over UDP readDatagrams feeds the statistics, so the depacketizer's observers are removed
        // to keep packets from being counted twice.
        m.rx.setPacketObserver(nullptr);
        m.rx.setControlObserver(nullptr);
    } else {
        m.rx.setPacketObserver([it](uint16_t seq, uint32_t ts, uint32_t ssrc) { packetFromStream(it, seq, ts, ssrc); });
        m.rx.setControlObserver([it](const unsigned char *p, size_t n) { controlFromStream(it, p, n); });
    }
    m.rx.reset(it->videoChannel, it->videoPayloadType, m.videoClockRate, it->videoCodec);
    m.rx.setServer(m.server);
    m.rx.setSocket(it->sock);
    m.rx.setVideoCode(m.videoCode);
    syncVideoCode(it);
    it->frameIndex = 0;
    it->frameInfo = rtspClient_frameInfo{};
    it->frameInfo.frameTime = -1.0;
    // The keep-alive period is measured from the moment PLAY is prepared.
    it->lastKeepAlive = kx_time_uptime_get();
}

// Returns 1 when the request may be sent again with authorization, -2 otherwise.
int onUnauthorized(rtspClient_item *it, std::string_view answer, const char *label) {
    ItemImpl &m = impl(it);
    // Both a username and a password are needed; either one missing fails at once.
    if (!it->username || !it->password) {
        NEG_LOGE(label, "No data for the server:\"%s\" to authorize,username:\"%s\",password:\"%s\",the data:\"%.*s\".",
                 m.server.c_str(), it->username ? it->username : "", it->password ? it->password : "",
                 static_cast<int>(answer.size()), answer.data());
        return -2;
    }
    if (++m.authTries > kMaxAuthTries) {
        NEG_LOGE(label, "The server:\"%s\" refused the authorization %d times,sock=%d.", m.server.c_str(),
                 m.authTries - 1, it->sock);
        return -2;
    }
    // Each 401 replaces the authorization with one built from its new challenge.
    m.auth = Authorization::fromChallenge(answer, it->username, it->password);
    if (!m.auth) {
        NEG_LOGE(label, "The data:\"%.*s\" from the server:\"%s\" is invalid.", static_cast<int>(answer.size()),
                 answer.data(), m.server.c_str());
        return -2;
    }
    return 1;
}

// Returns -2 on failure and -127 once the item points at the new location.
int redirect(rtspClient_item *it, std::string_view head) {
    static const char *const label = "rtspClient_private_item_reopen";
    ItemImpl &m = impl(it);
    bool found = false;
    std::string location(headerValue(head, "Location", &found));
    // A missing Location header or the ninth redirect fails.
    if (!found || ++m.redirects > kMaxRedirects) {
        NEG_LOGE("rtspClient_private_client_do_5_recvDESCRIBE",
                 "Recv the data:\"%.*s\" from the server:\"%s\" is invalid,sock=%d,recvLen=%u.",
                 static_cast<int>(head.size()), head.data(), m.server.c_str(), it->sock, m.recvLen);
        return -2;
    }
    NEG_LOGI(label, "Redirect the server(sock=%d):\"%s\" to server:\"%s\" .", it->sock, m.server.c_str(),
             location.c_str());
    RtspUrl url;
    UrlError e = parseRtspUrl(location, url);
    if (e != UrlError::none) {
        if (e == UrlError::length)
            NEG_LOGE(label, "Invalid lenth(=%ld) of the url:\"%s\".\n", static_cast<long>(location.size()),
                     location.c_str());
        else
            NEG_LOGE(label, "%s", format(urlErrorFormat(e), location.c_str()).c_str());
        return -2;
    }
    // A session that began encrypted stays so: its credentials do not go out in clear.
    if (m.tls && !url.tls) {
        NEG_LOGE(label, "Refuse the redirect of the server:\"%s\" from TLS to the url:\"%s\".", m.server.c_str(),
                 location.c_str());
        return -2;
    }
    // Credentials in the new URL replace the item's; otherwise the item's are carried over.
    std::string user = url.hasUser ? url.username : (it->username ? it->username : "");
    std::string pass = url.hasUser ? url.password : (it->password ? it->password : "");
    bool hasUser = url.hasUser || it->username != nullptr;
    // Three strings, each with its terminating NUL, go in one block. Example: user "a", pass "b",
    // path "/x" give 1 + 1 + 2 + 3 = 7 bytes: "a\0b\0/x\0".
    size_t size = user.size() + pass.size() + url.path.size() + 3;
    char *block = static_cast<char *>(malloc(size));
    if (block == nullptr) return -2;
    char *p = block;
    auto put = [&p](const std::string &s) {
        memcpy(p, s.c_str(), s.size() + 1);
        char *start = p;
        p += s.size() + 1;
        return start;
    };
    char *u = put(user), *w = put(pass), *path = put(url.path);
    // The old block can be freed only now: user and pass may have been copied from it, and they
    // were copied into std::string above.
    free(m.strings);
    m.strings = block;
    it->username = hasUser ? u : nullptr;
    it->password = hasUser ? w : nullptr;
    it->path = url.hasPath ? path : nullptr;
    aimAt(it, url);  // its ipv4, or the name or IPv6 address it names
    // Without a port the redirect keeps the one in use, unless it changes the scheme.
    if (url.hasPort || url.tls != m.tls) it->port = url.port;
    m.tls = url.tls;
    m.server = serverOf(it);
    return -127;
}

}  // namespace

// Like every request here, it is prepared into m.out with a fresh cseq; writing it is left to the
// caller.
int prepareOptions(rtspClient_item *it) {
    ++it->cseq;
    std::string url = urlOf(it);
    setRequest(it, optionsRequest(url, it->cseq, authFor(it, "OPTIONS", url)), RTSPCLIENT_STATUS_OPTIONS);
    return 1;
}

// Results: 0 for an incomplete answer, 2 when the next request is prepared, -1 for a read failure,
// -2 for an invalid answer, kTurnToTcp, or redirect's -127.
int recvAnswer(rtspClient_item *it, double now) {
    ItemImpl &m = impl(it);
    unsigned char status = it->status;
    const char *label = status == 3   ? "rtspClient_private_client_do_3_recvOPTIONS"
                        : status == 5 ? "rtspClient_private_client_do_5_recvDESCRIBE"
                                      : "rtspClient_private_client_do_7_recvSETUP";
    (void)now;
    bool eof = false;
    for (;;) {
        // The frame consumer of an earlier connection may have left any block here.
        if (it->buffer == nullptr || static_cast<size_t>(m.recvLen) + 1 >= it->bufferSize) {
            constexpr size_t cap = kAnswerCap + 8;
            // At the cap, reading stops and scanAnswer judges the bytes as they stand.
            if (it->buffer != nullptr && it->bufferSize >= cap) break;  // judged below as too large
            if (it->buffer != nullptr && it->bufferSize > 0)
                NEG_LOGI(label, "The buffer for the server:\"%s\" is full,sock=%d,len=%u.", m.server.c_str(),
                         it->sock, it->bufferSize);
            // At least recvLen + 2 and at least 1048, doubling otherwise, and capped at cap.
            // Example: a full 1048-byte buffer asks for 2096.
            size_t want = std::max<size_t>({static_cast<size_t>(m.recvLen) + 2, 1048,
                                            static_cast<size_t>(it->buffer ? it->bufferSize : 0) * 2});
            if (!growBuffer(&it->buffer, &it->bufferSize, std::min(want, cap), cap)) return -2;
        }
        // One byte is kept free for the NUL written after reading.
        iovec v = {it->buffer + m.recvLen, it->bufferSize - 1 - m.recvLen};
        ssize_t n = readSome(it, &v, 1, nullptr);
        if (n == kLinkFailed) return -1;
        if (n > 0) {
            m.recvLen += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // With nothing more to read now, whatever came so far is judged.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n == 0) {
            eof = true;
            break;
        }
        int err = errno;
        it->buffer[m.recvLen] = 0;
        NEG_LOGE(label, "Recv data(%u/%u) from the sock(=%d) of the server:\"%s\" error:\"%s\",rv=%d,data:\"%s\".",
                 m.recvLen, it->bufferSize, it->sock, m.server.c_str(), kx::errtext(err), static_cast<int>(n),
                 reinterpret_cast<char *>(it->buffer));
        return -1;
    }
    it->buffer[m.recvLen] = 0;
    std::string_view data(reinterpret_cast<const char *>(it->buffer), m.recvLen);
    AnswerScan scan = scanAnswer(data);
    if (scan.state == AnswerScan::incomplete) {
        // An incomplete answer waits for more bytes, unless the peer closed.
        if (!eof) return 0;
        NEG_LOGE(label, "Recv data(%u/%u) from the sock(=%d) of the server:\"%s\" error:\"%s\",rv=%d,data:\"%s\".",
                 m.recvLen, it->bufferSize, it->sock, m.server.c_str(), "connection closed", 0, data.data());
        return -1;
    }
    if (scan.state != AnswerScan::complete) {
        NEG_LOGE(label, "Recv the data:\"%.*s\" from the server:\"%s\" is invalid,sock=%d,recvLen=%u.",
                 static_cast<int>(std::min<size_t>(data.size(), 512)), data.data(), m.server.c_str(), it->sock,
                 m.recvLen);
        return -2;
    }
    // Bytes after the first complete answer are not judged here.
    std::string_view answer = data.substr(0, scan.total());
    std::string_view head = answer.substr(0, scan.headerLength);
    // The search starts after the status line, so that only the header lines are checked for
    // method names.
    std::string_view afterStatus = head.substr(std::min(head.find('\n'), head.size()));
    int code = answerStatus(answer);
    auto invalid = [&]() {
        NEG_LOGE(label, "Recv the data:\"%.*s\" from the server:\"%s\" is invalid,sock=%d,len=%u.",
                 static_cast<int>(std::min<size_t>(answer.size(), 512)), answer.data(), m.server.c_str(), it->sock,
                 m.recvLen);
        return -2;
    };
    if (status == RTSPCLIENT_STATUS_OPTIONS_WAIT) {
        if (code == 200) {
            m.authTries = 0;
            // All three methods must be listed; GET_PARAMETER decides which request keeps the
            // session alive.
            if (afterStatus.find("DESCRIBE") == std::string_view::npos ||
                afterStatus.find("SETUP") == std::string_view::npos ||
                afterStatus.find("PLAY") == std::string_view::npos)
                return invalid();
            m.getParameter = afterStatus.find("GET_PARAMETER") != std::string_view::npos;
            return prepareDescribe(it) == 1 ? 2 : -2;
        }
        if (code == 401) return onUnauthorized(it, head, label) == 1 && prepareOptions(it) == 1 ? 2 : -2;
        return invalid();
    }
    if (status == RTSPCLIENT_STATUS_DESCRIBE_WAIT) {
        if (code == 200) {
            m.authTries = 0;
            bool found = false;
            std::string_view base = headerValue(head, "Content-Base", &found);
            std::string control;
            if (found && (istartsWith(base, "rtsp://") || istartsWith(base, "rtsps://"))) {
                size_t n = 0;
                while (n < base.size() && base[n] != ' ' && base[n] != '\t') ++n;
                control = std::string(base.substr(0, n));
            } else {
                control = itemUrl(it, it->path ? it->path : "/");
            }
            while (!control.empty() && control.back() == '/') control.pop_back();
            setText(it->controlURL, control);
            m.sdp = std::string(answer.substr(scan.headerLength));
            m.sections = parseSdp(m.sdp);
            m.nextSection = 0;
            int r = prepareSetup(it);
            if (r == 1) return 2;
            // With no section left, "no m=" is logged before the general error below.
            if (r == 0)
                NEG_LOGE("rtspClient_private_client_do_6_prepareSETUP",
                         "No \"m=\" for the server:\"%s\",sock=%d,data:\"%.*s\".", m.server.c_str(), it->sock,
                         static_cast<int>(std::min<size_t>(m.sdp.size(), 512)), m.sdp.data());
            NEG_LOGE(label, "Prepare SETUP for the server:\"%s\" error,data:\"%.*s\".", m.server.c_str(),
                     static_cast<int>(std::min<size_t>(m.sdp.size(), 512)), m.sdp.data());
            return -2;
        }
        if (code == 401) return onUnauthorized(it, head, label) == 1 && prepareDescribe(it) == 1 ? 2 : -2;
        if (code == 301 || code == 302) return redirect(it, head);
        return invalid();
    }
    // SETUP answer
    if (code != 200) {
        // Stepping back needs nextSection > 0. The track is popped so that the retry makes a new
        // one with new ports.
        if (code == 401 && m.nextSection > 0 && onUnauthorized(it, head, label) == 1) {
            --m.nextSection;  // the same section again, now authorized
            if (!m.tracks.empty()) m.tracks.pop_back();
            return prepareSetup(it) == 1 ? 2 : -2;
        }
        // 461 turns to TCP only when UDP was tried under KX_RTSP_TRANSPORT_AUTO.
        if (code == 461 && m.udp && m.transport == KX_RTSP_TRANSPORT_AUTO) {
            NEG_LOGE(label, "The server:\"%s\" refused UDP (461),sock=%d: turn to TCP.", m.server.c_str(), it->sock);
            return kTurnToTcp;
        }
        return invalid();
    }
    bool found = false;
    std::string_view value = headerValue(head, "Session", &found);
    std::string_view id = sessionId(value);
    if (!found || id.empty()) return invalid();
    setText(it->session, std::string(id));
    long timeout = sessionTimeout(value);
    // Keep-alives go at half the session timeout: 60 gives 30 seconds. A timeout of 1 or less
    // gives 0.
    m.keepAlivePeriod = timeout > 1 ? static_cast<double>(timeout) / 2.0 : 0;
    std::string_view transport = headerValue(head, "Transport", &found);
    MediaTrack *track = m.tracks.empty() ? nullptr : m.tracks.back().get();
    if (m.udp) {
        // The server's choice: unicast UDP, its ports (datagrams must come from them, reports
        // go to the second) and perhaps the track's SSRC.
        std::vector<Transport> chosen = parseTransports(found ? transport : std::string_view());
        // The server's first transport must be unicast UDP.
        if (track == nullptr || chosen.empty() || chosen[0].lower != Transport::udp || chosen[0].multicast)
            return invalid();
        const Transport &t = chosen[0];
        track->hasServerPort = t.hasServerPort;
        track->serverPort[0] = t.serverPort[0];
        track->serverPort[1] = t.serverPort[1];
        // An SSRC from the answer stands as the source until the first RTP packet replaces it.
        if (t.hasSsrc) {
            track->hasSource = true;
            track->source = t.ssrc;
        }
    } else if (m.videoSetup) {
        unsigned channel = 0;
        // Over TCP the video channel comes from the answer's interleaved field; 0 when the field
        // is missing.
        it->videoChannel = (found && transportChannel(transport, &channel)) ? static_cast<unsigned char>(channel) : 0;
        if (track != nullptr) track->channel = it->videoChannel;
    }
    // Either the next SETUP, or PLAY once no section is left.
    int r = prepareSetup(it);
    if (r == 1) return 2;
    if (r < 0) {
        NEG_LOGE(label, "Prepare SETUP for the server:\"%s\" error.", m.server.c_str());
        return -2;
    }
    preparePlay(it);
    return 2;
}

// Takes one queued command per call. A record is 9 bytes: 8 bytes of parameter, then the command
// byte.
int prepareCommand(rtspClient_item *it) {
    static const char *const label = "rtspClient_private_client_do_cmd";
    ItemImpl &m = impl(it);
    kx_StructList *list = it->cmdList;
    unsigned char record[9];
    // The lock is held only while the head record is copied and removed.
    pthread_mutex_lock(&list->mutex);
    if (list->count == 0) {
        pthread_mutex_unlock(&list->mutex);
        return 0;
    }
    memcpy(record, kx_StructList_at(list, 0), sizeof record);
    kx_StructList_remove_head(list);
    pthread_mutex_unlock(&list->mutex);
    uint64_t parameter;
    memcpy(&parameter, record, 8);
    int cmd = record[8];
    std::string control = it->controlURL ? it->controlURL : "";
    std::string session = it->session ? it->session : "";
    if (cmd == RTSPCLIENT_CMD_JUMP) {
        double position;
        memcpy(&position, &parameter, sizeof position);
        std::string text;
        // cseq + 1 is passed, and cseq itself is raised only when the request could be built.
        if (!jumpRequest(text, control, session, it->cseq + 1, position, authFor(it, "PLAY", control))) {
            NEG_LOGE(label, "Invalid position(=%g) for the server:\"%s\",sock=%d.", position, m.server.c_str(),
                     it->sock);
            return -1;
        }
        ++it->cseq;
        m.out = std::move(text);
    } else if (cmd == RTSPCLIENT_CMD_STREAM_TYPE) {
        ++it->cseq;
        // The low byte of the parameter is the stream type.
        m.out = streamTypeRequest(control, session, it->cseq, static_cast<unsigned char>(parameter),
                                  authFor(it, "SET_PARAMETER", control));
    } else {
        NEG_LOGE(label, "Invalid cmd(=%d) for the server:\"%s\" timeout,sock=%d.", cmd, m.server.c_str(), it->sock);
        return -1;
    }
    // Unlike setRequest, recvLen and status are left as they are.
    m.sent = 0;
    return 1;
}

void sendTeardown(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    // Sent only over a UDP connection that has a session and at least one track.
    if (it->sock < 0 || !m.udp || it->session == nullptr || m.tracks.empty()) return;
    std::string control = it->controlURL ? it->controlURL : "";
    // A request half sent is finished first, so that the server can tell where TEARDOWN starts.
    std::string text = m.sent > 0 && m.sent < m.out.size() ? m.out.substr(m.sent) : std::string();
    ++it->cseq;
    text += teardownRequest(control, it->cseq, it->session, authFor(it, "TEARDOWN", control));
    m.out.clear();
    m.sent = 0;
    // Writes until everything is taken, an error occurs or the socket would block; what is left is
    // not sent later.
    for (size_t done = 0; done < text.size();) {
        bool wouldBlock = false;
        ssize_t n = writeSome(it, text.data() + done, text.size() - done, &wouldBlock);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        if (wouldBlock) break;
    }
}

void prepareKeepAlive(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    ++it->cseq;
    std::string control = it->controlURL ? it->controlURL : "";
    // The server's listing of GET_PARAMETER picks GET_PARAMETER on the control URL; otherwise
    // OPTIONS "*" is used.
    std::string auth = m.getParameter ? authFor(it, "GET_PARAMETER", control) : authFor(it, "OPTIONS", "*");
    m.out = keepAliveRequest(m.getParameter, control, it->session ? it->session : "", it->cseq, auth);
    m.sent = 0;
}

}  // namespace kx::rtsp
