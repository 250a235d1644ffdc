/*
 * Builds the text of each RTSP request the client sends. Every builder fills one format() template
 * with the URL, CSeq, session and the ready-made authorization line, then ends the header block
 * with an empty line. The auth argument is inserted verbatim, so it must be empty or carry its own
 * trailing CRLF. setupRequest only wraps setupRequestFor with an interleaved TCP transport, and
 * jumpRequest is the one builder that can refuse its input.
 */
#include "rtsp/client/request.hpp"

#include <cmath>

#include "rtsp/client/text.hpp"

namespace kx::rtsp {

std::string baseUrl(uint32_t ipv4, uint16_t port, const std::string &path, bool tls) {
    // Host and port come from serverText, and path is appended unchanged, so an empty path yields
    // just the scheme and authority.
    return (tls ? "rtsps://" : "rtsp://") + serverText(ipv4, port) + path;
}

std::string optionsRequest(const std::string &url, uint32_t cseq, const std::string &auth) {
    return format("OPTIONS %s RTSP/1.0\r\nCSeq: %u\r\n%s\r\n", url.c_str(), cseq, auth.c_str());
}

std::string describeRequest(const std::string &url, uint32_t cseq, const std::string &auth) {
    return format("DESCRIBE %s RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: %u\r\n%s\r\n", url.c_str(), cseq,
                  auth.c_str());
}

std::string setupRequest(const std::string &url, const char *channels, uint32_t cseq, const std::string &session,
                         const std::string &auth) {
    // For example, channels "0-1" gives the Transport value "RTP/AVP/TCP;unicast;interleaved=0-1".
    return setupRequestFor(url, std::string("RTP/AVP/TCP;unicast;interleaved=") + channels, cseq, session, auth);
}

std::string setupRequestFor(const std::string &url, const std::string &transport, uint32_t cseq,
                            const std::string &session, const std::string &auth) {
    // The Session header appears only once a session id is known: for the first SETUP all three
    // conditional %s fields collapse to "".
    bool s = !session.empty();
    return format("SETUP %s RTSP/1.0\r\nTransport: %s\r\nCSeq: %u\r\n%s%s%s%s\r\n", url.c_str(), transport.c_str(),
                  cseq, s ? "Session: " : "", s ? session.c_str() : "", s ? "\r\n" : "", auth.c_str());
}

std::string teardownRequest(const std::string &controlURL, uint32_t cseq, const std::string &session,
                            const std::string &auth) {
    return format("TEARDOWN %s RTSP/1.0\r\nCSeq: %u\r\nSession: %s\r\n%s\r\n", controlURL.c_str(), cseq,
                  session.c_str(), auth.c_str());
}

std::string playRequest(const std::string &controlURL, uint32_t cseq, const std::string &session,
                        const std::string &auth) {
    return format("PLAY %s RTSP/1.0\r\nRange: npt=0.000-\r\nCSeq: %u\r\nSession: %s\r\n%s\r\n", controlURL.c_str(),
                  cseq, session.c_str(), auth.c_str());
}

std::string keepAliveRequest(bool getParameter, const std::string &controlURL, const std::string &session,
                             uint32_t cseq, const std::string &auth) {
    // The authorization line sits before CSeq here, and the final CRLF still closes the header
    // block after it.
    if (getParameter)
        return format("GET_PARAMETER %s RTSP/1.0\r\nSession: %s\r\n%sCSeq: %u\r\n\r\n", controlURL.c_str(),
                      session.c_str(), auth.c_str(), cseq);
    return format("OPTIONS * RTSP/1.0\r\nSession: %s\r\n%sCSeq: %u\r\n\r\n", session.c_str(), auth.c_str(), cseq);
}

bool jumpRequest(std::string &out, const std::string &controlURL, const std::string &session, uint32_t cseq,
                 double position, const std::string &auth) {
    // NaN, infinities, negatives and values above kMaxJumpSeconds are refused before formatting,
    // so %lf never writes them into the Range header, and out stays untouched.
    if (!std::isfinite(position) || position < 0 || position > kMaxJumpSeconds) return false;
    out = format("PLAY %s RTSP/1.0\r\nSession: %s\r\nCSeq: %u\r\nRange: npt=%lf-\r\n%s\r\n", controlURL.c_str(),
                 session.c_str(), cseq, position, auth.c_str());
    return true;
}

std::string streamTypeRequest(const std::string &controlURL, const std::string &session, uint32_t cseq,
                              unsigned char value, const std::string &auth) {
    // Content-Length counts only the body: value 3 gives "streamtype: 3\r\n", which is 15 bytes,
    // sent after the empty line that ends the headers.
    std::string body = format("streamtype: %hhu\r\n", value);
    return format("SET_PARAMETER %s RTSP/1.0\r\nSession: %s\r\nCSeq: %u\r\nContent-type: text/parameters\r\n"
                  "Content-Length: %zu\r\n%s\r\n%s",
                  controlURL.c_str(), session.c_str(), cseq, body.size(), auth.c_str(), body.c_str());
}

}  // namespace kx::rtsp
