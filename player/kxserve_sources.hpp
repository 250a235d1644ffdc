// kxserve's sources: what feeds each configured path of the RTSP server. A source is made
// from its path's settings, started (its item joins the server), and stopped (its item leaves,
// which closes the clients playing it); every kind is started and stopped the same way so
// that a reload can replace one path without touching the others.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kx/filestream.h"
#include "kx/monitor.h"
#include "kx/rtspclient.h"
#include "kx/rtspserver.h"
#include "serve/serve_config.hpp"

namespace kxserve {

// Descriptors a relay's camera connection and the socket its media may take besides.
inline constexpr unsigned kDescriptorsPerRelay = 2;

// What the sources share: the server they feed, the monitor their threads report to, and the
// RTSP client that pulls relayed cameras (made at the first relay).
struct Hub {
    rtspServer *server = nullptr;
    monitor *pMonitor = nullptr;
    pthread_t parentTid = 0;  // the thread whose monitor item the sources' threads register under
    rtspClient *client = nullptr;
    // Called with every live item a source makes, before the item takes its first frame.
    std::function<void(const std::string &path, const rtspServer_item *item)> onLiveItem;
    ~Hub();
    rtspClient *relayClient();
};

class Source {
public:
    virtual ~Source() = default;
    // Makes the source's item and adds it to the server; false (after a line on standard error)
    // when it cannot (unreadable file, bad URL, bad host).
    virtual bool start(Hub &hub) = 0;
    // Takes the item out of the server (its clients are closed) and frees what the source holds.
    virtual void stop(Hub &hub) = 0;
    // The server item, null for a source without one (a root folder).
    virtual const rtspServer_item *item() const { return nullptr; }
    // True for sources that deliver frames (readiness waits for their first).
    virtual bool delivers() const { return false; }

    const kx::serveconf::Path &settings() const { return settings_; }
    // The source of the path's kind, null for an unknown kind.
    static std::unique_ptr<Source> make(const kx::serveconf::Path &path);

    explicit Source(const kx::serveconf::Path &path) : settings_(path) {}

protected:
    kx::serveconf::Path settings_;
};

}  // namespace kxserve
