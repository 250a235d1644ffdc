// player: plays the built-in RTSP URL for ten minutes. "--help" prints the usage; any other
// argument is ignored.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "kx/global.h"
#include "kx/player.h"
#include "player/programs.hpp"

// Clearing defaultRunStatus, the run byte that a player made without its own run byte follows,
// ends playback early; a single relaxed atomic store is all the handler does.
static void stop_on_signal(int) { __atomic_store_n(&defaultRunStatus, 0, __ATOMIC_RELAXED); }

static const char kUsage[] =
    "usage: player\n"
    "  plays " PLAYERLIB_DEFAULT_URL " for ten minutes (or until SIGINT/SIGTERM) through the\n"
    "  player module, logging the frame rate of every picture on standard output; arguments\n"
    "  other than --help are ignored\n"
    "  --help   this text\n";

int main(int argc, char **argv) {
    // "--help" anywhere among the arguments wins, and every other argument is skipped unread.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    kxplayer::use_plugins_beside_program();
    // A zeroed sigaction gives no flags and an empty mask, and SIGINT and SIGTERM share the one
    // handler.
    struct sigaction sa = {};
    sa.sa_handler = stop_on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    KX_LOG_ERROR_AT(1, __LINE__, __func__, "ddfsfsdf");
    // Its result is not checked: main returns 0 whether playback ran out or a signal stopped it.
    playerLib_test(nullptr);
    return 0;
}
