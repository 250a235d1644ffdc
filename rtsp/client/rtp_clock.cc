/*
 * Turns RTP timestamps into stream seconds. time() unwraps each timestamp against the previous one
 * and offsets it from a wall-clock anchor, then mapped() swaps in the sender-report mapping once
 * one is adopted. senderReport() only parks a report as pending; keyFrame(), or the picture after
 * kAdoptAfter timed ones, moves it into the active fields through adopt().
 */
#include "rtsp/client/rtp_clock.hpp"

#include <algorithm>
#include <cstdlib>

namespace kx::rtsp {

void RtpClock::reset(uint32_t rate) {
    rate_ = rate != 0 ? rate : kDefaultRate;
    // A signed 32-bit step cannot tell more than 2^31 - 1 ticks either way.
    largestStep_ = std::min<int64_t>(static_cast<int64_t>(kLargestStepSeconds * rate_), INT32_MAX);
    anchored_ = false;
    ssrc_ = last_ = 0;
    ticks_ = 0;
    anchorTime_ = 0;
    reported_ = false;
    reportSsrc_ = reportTs_ = 0;
    reportTime_ = 0;
    pending_ = false;
    pendingSsrc_ = pendingTs_ = 0;
    pendingTime_ = 0;
    waited_ = 0;
}

void RtpClock::senderReport(uint32_t ssrc, uint32_t rtpTime, double wallTime) {
    // A report that replaces a pending one keeps the count running, so reports arriving more often
    // than key frames are still adopted after kAdoptAfter pictures.
    if (!pending_) waited_ = 0;
    pending_ = true;
    pendingSsrc_ = ssrc;
    pendingTs_ = rtpTime;
    pendingTime_ = wallTime;
}

void RtpClock::adopt() {
    reported_ = true;
    reportSsrc_ = pendingSsrc_;
    reportTs_ = pendingTs_;
    reportTime_ = pendingTime_;
    pending_ = false;
    waited_ = 0;
}

double RtpClock::mapped(uint32_t ts, uint32_t ssrc, double t) const {
    if (!reported_ || ssrc != reportSsrc_) return t;
    // Example at 90000 Hz: reportTs 4294967200 and ts 100 differ by 196 ticks across the wrap,
    // giving reportTime + 0.00218 s. Timestamps before the report's give negative offsets.
    return reportTime_ + static_cast<double>(static_cast<int32_t>(ts - reportTs_)) / rate_;
}

double RtpClock::keyFrame(uint32_t ts, uint32_t ssrc, double t) {
    if (!pending_ || ssrc != pendingSsrc_) return t;
    adopt();
    return mapped(ts, ssrc, t);
}

double RtpClock::anchor(uint32_t ts, uint32_t ssrc, double (*now)()) {
    anchored_ = true;
    ssrc_ = ssrc;
    last_ = ts;
    ticks_ = 0;
    anchorTime_ = now();
    return anchorTime_;
}

double RtpClock::time(uint32_t ts, uint32_t ssrc, double (*now)()) {
    double t;
    if (!anchored_ || ssrc != ssrc_) {
        t = anchor(ts, ssrc, now);
    } else {
        // Modulo 2^32, the nearer way round: across the wrap and back for reordered pictures.
        const int64_t step = static_cast<int32_t>(ts - last_);
        if (std::llabs(step) > largestStep_) {
            t = anchor(ts, ssrc, now);
        } else {
            ticks_ += step;
            last_ = ts;
            t = anchorTime_ + static_cast<double>(ticks_) / rate_;
        }
    }
    if (pending_ && ++waited_ > kAdoptAfter) adopt();
    return mapped(ts, ssrc, t);
}

}  // namespace kx::rtsp
