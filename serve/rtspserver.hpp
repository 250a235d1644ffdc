// Internals of the RTSP server that the library's own programs reach.
#pragma once

#include "kx/rtspserver.h"

namespace kx::rtspserve {

// What is queued to an idle client connection (frames and answers alike) waits this long and
// goes out with what came meanwhile in one write (0, the default, writes at once; at most
// 1 s). See kx::pool::setWriteDelay; applies to connections accepted before and after.
void setWriteDelay(rtspServer *server, double seconds);

}  // namespace kx::rtspserve
