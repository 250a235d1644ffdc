// nginx as a caching reverse proxy in front of a test's HTTP server on 127.0.0.1, the way many
// viewers are served from one kxserve. It runs in the foreground as a single process with all
// its files in a temporary folder of its own, listening on 127.0.0.1 with a port the system
// picked; stopped gracefully (SIGQUIT), else with SIGTERM, else killed, and its folder removed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/kxserve_process.hpp"
#include "tests/support/wait.hpp"

namespace kxtest {

class NginxProxy {
public:
    static constexpr const char *kProgram = "/usr/sbin/nginx";

    NginxProxy() = default;
    NginxProxy(const NginxProxy &) = delete;
    NginxProxy &operator=(const NginxProxy &) = delete;
    ~NginxProxy() {
        stop();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // False when nginx is not installed (Debian package nginx).
    static bool available() { return access(kProgram, X_OK) == 0; }

    // Starts nginx in front of 127.0.0.1:upstreamPort; true once it accepts connections. The
    // port is free when picked but could be taken before nginx binds it: then nginx exits at
    // once and another port is tried.
    bool start(uint16_t upstreamPort) {
        if (pid_ > 0 || !makeDir()) return false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = freePort();
            if (port_ == 0) continue;
            const std::string conf = dir_ + "/nginx.conf";
            std::ofstream(conf) << config(port_, upstreamPort);
            pid_ = spawn_logged({kProgram, "-p", dir_ + "/", "-e", dir_ + "/error.log", "-c", conf},
                                dir_ + "/stderr.log");
            if (pid_ <= 0) break;
            if (eventually([&] { return accepts(port_) || !running(); }, std::chrono::milliseconds(10000),
                           std::chrono::milliseconds(10)) &&
                running())
                return true;
            stop();
            exited_ = false;
        }
        port_ = 0;
        return false;
    }

    // True when nginx went at SIGQUIT or SIGTERM (or was never started); false when it had to
    // be killed or had ended on its own before.
    bool stop() {
        if (pid_ <= 0) return !exited_;
        for (int sig : {SIGQUIT, SIGTERM}) {
            kill(pid_, sig);
            if (eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::milliseconds(10000),
                           std::chrono::milliseconds(10))) {
                pid_ = -1;
                return true;
            }
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return false;
    }

    // Reaps nginx when it has ended, so that its pid is never signalled after that.
    bool running() {
        if (pid_ <= 0) return false;
        if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = -1;
        exited_ = true;
        return false;
    }
    // The port nginx listens on, 0 before start.
    uint16_t port() const { return port_; }
    // nginx's folder (configuration, logs, cache), removed with this object; a test may keep
    // its own scratch files there.
    const std::string &dir() const { return dir_; }
    // What nginx wrote on its standard error and into its error log.
    std::string log() const { return readText(dir_ + "/stderr.log") + readText(dir_ + "/error.log"); }

private:
    bool makeDir() {
        if (!dir_.empty()) return true;
        char name[] = "/tmp/kx_nginx.XXXXXX";
        if (mkdtemp(name) == nullptr) return false;
        dir_ = name;
        return true;
    }

    // Media is kept as long as the origin's Cache-Control allows (kxserve: a year, immutable),
    // playlists a second; one request per resource goes upstream while the others wait for its
    // answer (the lock), and a blocking reload's query is part of the key.
    std::string config(uint16_t listen, uint16_t origin) const {
        const std::string d = dir_ + "/";
        return "daemon off;\n"
               "master_process off;\n"
               "worker_rlimit_nofile 8192;\n"
               "pid " + d + "nginx.pid;\n"
               "error_log " + d + "error.log warn;\n"
               "events { worker_connections 4096; }\n"
               "http {\n"
               "  access_log " + d + "access.log;\n"
               "  client_body_temp_path " + d + "body;\n"
               "  proxy_temp_path " + d + "proxy;\n"
               "  fastcgi_temp_path " + d + "fastcgi;\n"
               "  uwsgi_temp_path " + d + "uwsgi;\n"
               "  scgi_temp_path " + d + "scgi;\n"
               "  proxy_cache_path " + d + "cache levels=1:2 keys_zone=hls:10m max_size=1g inactive=10m use_temp_path=off;\n"
               "  upstream origin {\n"
               "    server 127.0.0.1:" + std::to_string(origin) + ";\n"
               "    keepalive 32;\n"
               "  }\n"
               "  server {\n"
               "    listen 127.0.0.1:" + std::to_string(listen) + ";\n"
               "    location / {\n"
               "      proxy_pass http://origin;\n"
               "      proxy_http_version 1.1;\n"
               "      proxy_set_header Connection \"\";\n"
               "      proxy_read_timeout 30s;\n"
               "      proxy_cache hls;\n"
               "      proxy_cache_key $scheme$proxy_host$request_uri;\n"
               "      proxy_cache_valid 200 1s;\n"
               "      proxy_cache_lock on;\n"
               "      proxy_cache_lock_timeout 10s;\n"
               "      proxy_cache_lock_age 10s;\n"
               "      proxy_cache_use_stale updating error timeout;\n"
               "      proxy_cache_background_update on;\n"
               "      add_header X-Cache-Status $upstream_cache_status always;\n"
               "    }\n"
               "  }\n"
               "}\n";
    }

    static std::string readText(const std::string &path) {
        std::ifstream f(path);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    // A port on 127.0.0.1 nobody listens on right now (bound to port 0 and let go again), 0
    // when none could be had.
    static uint16_t freePort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        uint16_t port = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        if (fd >= 0) close(fd);
        return port;
    }

    static bool accepts(uint16_t port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = loopback(port);
        const bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        return ok;
    }

    pid_t pid_ = -1;
    bool exited_ = false;  // ended without being stopped
    uint16_t port_ = 0;
    std::string dir_;
};

}  // namespace kxtest
