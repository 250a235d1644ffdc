// The RTSP server out of descriptors, in a child process whose descriptor limit is low: while
// it is out, a client beyond what it can hold is answered 503 (a spare descriptor is kept for
// that), the server does not spin on its listening socket (its CPU stays low and its log
// small), and once descriptors come back it serves new clients again.
#include "kx/rtspserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scripted_server.hpp"
#include "tests/support/wait.hpp"

namespace {

using kxtest::ScriptedClient;

std::string options(int cseq) { return "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n"; }

// CPU seconds (user + system) the process has used, from /proc.
double cpuSeconds(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The server in a child: descriptors limited to what it has open plus room for a few
// clients; it writes its port to portPipe and runs until quitPipe closes. Its log goes to
// logPath.
[[noreturn]] void serveInChild(int portPipe, int quitPipe, const char *logPath) {
    int log = open(logPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        close(log);
    }
    rtspServer *server = rtspServer_new__IO("rtspServerFds", nullptr, 0, nullptr, htonl(INADDR_LOOPBACK), 0);
    if (server == nullptr) _exit(2);
    rtspServer_clientsPerAddress_set(server, 0);
    if (rtspServer_startThread(server, -1) != 1) _exit(3);
    uint16_t port = 0;
    for (int i = 0; i < 500 && (port = rtspServer_port_get(server)) == 0; ++i) usleep(10000);
    // Every thread and descriptor of the server is there now (its pool starts with the first
    // client: 16 for it and its wake channel and poller).
    int open = 0;
    for (int fd = 0; fd < 1024; ++fd) open += fcntl(fd, F_GETFD) != -1;
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = static_cast<rlim_t>(open + 16 + 12);
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(4);
    if (write(portPipe, &port, sizeof port) != sizeof port) _exit(5);
    char c;
    while (read(quitPipe, &c, 1) > 0) {
    }
    rtspServer_delete__OI(server);
    _exit(0);
}

TEST(RtspServerDescriptors, OutOfDescriptorsItRefusesRestsAndServesAgain) {
    const std::string logPath = KX_TEST_BINARY_DIR "/rtspserver_descriptors_" + std::to_string(getpid()) + ".log";
    int portPipe[2], quitPipe[2];
    ASSERT_EQ(pipe(portPipe), 0);
    ASSERT_EQ(pipe(quitPipe), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(portPipe[0]);
        close(quitPipe[1]);
        serveInChild(portPipe[1], quitPipe[0], logPath.c_str());
    }
    close(portPipe[1]);
    close(quitPipe[0]);
    uint16_t port = 0;
    ASSERT_EQ(read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(portPipe[0]);

    // Clients until one is refused: the server ran out of descriptors.
    std::vector<std::unique_ptr<ScriptedClient>> clients;
    int served = 0;
    bool refused = false;
    for (int i = 0; i < 60 && !refused; ++i) {
        auto c = std::make_unique<ScriptedClient>();
        ASSERT_TRUE(c->connect(port));
        ASSERT_TRUE(c->send(options(i)));
        const std::string answer = c->message(5.0);
        if (answer.rfind("RTSP/1.0 200 OK\r\n", 0) == 0) ++served;
        else refused = answer.rfind("RTSP/1.0 503 Service Unavailable\r\n", 0) == 0;
        ASSERT_TRUE(refused || !answer.empty()) << "client " << i << " got no answer";
        clients.push_back(std::move(c));
    }
    EXPECT_TRUE(refused) << "no client was refused; " << served << " served";
    EXPECT_GT(served, 0);

    // More clients wait in the listening queue while the server is out: it rests between
    // its tries instead of spinning on a socket that stays readable.
    std::vector<std::unique_ptr<ScriptedClient>> waiting;
    for (int i = 0; i < 20; ++i) {
        waiting.push_back(std::make_unique<ScriptedClient>());
        ASSERT_TRUE(waiting.back()->connect(port));
    }
    const double cpuBefore = cpuSeconds(child);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = cpuSeconds(child) - cpuBefore;
    EXPECT_LT(cpu, 0.4) << "the server spun while out of descriptors";
    struct stat st;
    ASSERT_EQ(stat(logPath.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 64 * 1024) << "the log grew while the server was out of descriptors";
    waiting.clear();

    // Descriptors come back: a new client is served.
    clients.resize(clients.size() / 2);
    bool again = false;
    for (int i = 0; i < 50 && !again; ++i) {
        ScriptedClient c;
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.send(options(100 + i)));
        again = c.message(5.0).rfind("RTSP/1.0 200 OK\r\n", 0) == 0;
        if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(again) << "the server did not serve again once descriptors came back";

    clients.clear();
    close(quitPipe[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    unlink(logPath.c_str());
}

}  // namespace
