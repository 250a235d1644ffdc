// File streaming decisions: parameters, positions, pace and the frames of each batch.
#include "serve/filestream_engine.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "media/h264_units.hpp"

namespace kx::filestream {

namespace {

// A whole text as a finite decimal (or hexadecimal) floating number.
bool wholeNumber(const char *text, double *out) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !isfinite(v)) return false;
    *out = v;
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool insideRoot(const std::string &rootReal, const char *path) {
    // rootReal has no final "/" unless it is the file system root itself.
    std::string prefix = rootReal;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    return strncmp(path, prefix.c_str(), prefix.size()) == 0 && path[prefix.size()] != '\0';
}

}  // namespace

double parseFrom(const char *text) {
    double v;
    return wholeNumber(text, &v) && v >= 0.0 ? v : -1.0;
}

double parseFps(const char *text) {
    double v;
    return wholeNumber(text, &v) && v > 0.0 && v <= kMaxFps ? v : -1.0;
}

uint8_t parseStreamType(const char *text) {
    if (text == nullptr || *text == '\0') return 0;
    // The two low bits of a decimal number depend only on the number modulo 4, so a number
    // of any length is read digit by digit without overflow.
    unsigned v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        v = (v * 10u + static_cast<unsigned>(*p - '0')) & 3u;
    }
    return static_cast<uint8_t>(v);
}

Params parseParams(const char *from, const char *fps, const char *streamType) {
    Params p;
    p.from = parseFrom(from);
    p.fps = parseFps(fps);
    p.streamType = parseStreamType(streamType);
    return p;
}

bool percentDecode(const std::string &in, std::string *out) {
    out->clear();
    out->reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\0') return false;
        if (c != '%') {
            out->push_back(c);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int h = hexValue(in[i + 1]), l = hexValue(in[i + 2]);
        if (h < 0 || l < 0) return false;
        char d = static_cast<char>(h * 16 + l);
        if (d == '\0' || d == '/') return false;
        out->push_back(d);
        i += 2;
    }
    return true;
}

bool pathAcceptable(const std::string &decoded) {
    if (decoded.empty() || decoded[0] != '/' || decoded.back() == '/') return false;
    size_t at = 1;
    while (at <= decoded.size()) {
        size_t slash = decoded.find('/', at);
        if (slash == std::string::npos) slash = decoded.size();
        std::string name = decoded.substr(at, slash - at);
        if (name == "." || name == "..") return false;
        at = slash + 1;
    }
    return true;
}

int openUnderRoot(const std::string &rootReal, const std::string &decoded) {
    if (!pathAcceptable(decoded)) {
        errno = EACCES;
        return -1;
    }
    std::string full = (rootReal.size() > 1 ? rootReal : std::string()) + decoded;
    char *real = realpath(full.c_str(), nullptr);
    if (real == nullptr) return -1;
    bool inside = insideRoot(rootReal, real);
    // Non-blocking, so that a FIFO does not hold the thread before it is refused.
    int fd = inside ? open(real, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1;
    int err = inside ? errno : EACCES;
    free(real);
    if (fd < 0) {
        errno = err == ELOOP ? EACCES : err;
        return -1;
    }
    struct stat st;
    err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    else if (!S_ISREG(st.st_mode))
        err = EACCES;
    if (err == 0) {
        // What was opened, wherever a directory on the way points by now.
        char link[64], opened[PATH_MAX + 1];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, opened, PATH_MAX);
        if (n <= 0) {
            err = EACCES;
        } else {
            opened[n] = '\0';
            if (!insideRoot(rootReal, opened)) err = EACCES;
        }
    }
    if (err == 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool nonReference(const uint8_t *annexB, size_t length, bool hevc) {
    bool slices = false, referred = false;
    h264::forEachUnit(annexB, length, [&](const uint8_t *unit, size_t size) {
        if (hevc) {
            const unsigned type = (unit[0] >> 1) & 63u;
            if (size < 2 || type > 31) return;  // not a slice
            slices = true;
            // Types 0, 2, ... 14 are sub-layer non-reference pictures; 16-23 are random
            // access pictures and the odd ones below 16 reference pictures.
            if (type >= 16 || (type & 1u) != 0) referred = true;
        } else {
            const unsigned type = unit[0] & 31u;
            if (type < 1 || type > 5) return;  // not a slice (or a partition of one)
            slices = true;
            if ((unit[0] & 0x60u) != 0) referred = true;
        }
    });
    return slices && !referred;
}

Cursor::Cursor(uint32_t frames, double mainRate, double fpsParam, std::vector<uint32_t> keys, bool video,
               std::vector<SideTrack> side, std::vector<double> times)
    : Cursor(frames, mainRate, fpsParam, std::make_shared<const std::vector<uint32_t>>(std::move(keys)), video,
             std::move(side), std::make_shared<const std::vector<double>>(std::move(times))) {}

Cursor::Cursor(uint32_t frames, double mainRate, double fpsParam, std::shared_ptr<const std::vector<uint32_t>> keys,
               bool video, std::vector<SideTrack> side, std::shared_ptr<const std::vector<double>> times)
    : frames_(frames),
      mainRate_(mainRate),
      fpsParam_(fpsParam),
      baseRate_(fpsParam > 0.0 ? fpsParam : mainRate),
      rate_(baseRate_),
      duration_(mainRate > 0.0 ? frames / mainRate : 0.0),
      keys_(keys != nullptr ? std::move(keys) : std::make_shared<const std::vector<uint32_t>>()),
      video_(video),
      side_(std::move(side)),
      times_(times != nullptr && times->size() == frames ? std::move(times)
                                                         : std::make_shared<const std::vector<double>>()),
      limit_(frames) {
    for (SideTrack &t : side_)
        if (t.times != nullptr && t.times->size() != t.frames) t.times = nullptr;
}

double Cursor::timeOf(uint32_t index) const {
    if (!times().empty()) return times()[index];
    return mainRate_ > 0.0 ? index / mainRate_ : 0.0;
}

double Cursor::sideTime(const SideTrack &t, uint32_t j) const {
    if (t.times != nullptr) return (*t.times)[j];
    return t.rate > 0.0 ? j / t.rate : 0.0;
}

uint32_t Cursor::indexAtTime(double t) const {
    if (times().empty()) {
        double at = t * mainRate_;
        return at >= frames_ ? frames_ - 1 : at <= 0.0 ? 0u : static_cast<uint32_t>(at);
    }
    // A start time names the frame whose time it is, give or take rounding.
    const double limit = t + 1e-6;
    uint32_t i = 0;
    while (i < frames_ && times()[i] <= limit) ++i;
    return i == 0 ? 0u : i - 1;
}

uint32_t Cursor::lastNeeded(double t) const {
    const uint32_t p = indexAtTime(t);
    if (times().empty() || p >= frames_) return p;
    auto next = std::upper_bound(keys().begin(), keys().end(), p);
    const uint32_t end = std::min(next == keys().end() ? frames_ : *next, p + kReorderWindow);
    uint32_t q = p;
    for (uint32_t i = p + 1; i < end; ++i)
        if (times()[i] <= t + 1e-6) q = i;
    return q;
}

uint32_t Cursor::turnIndex(uint32_t last) const {
    if (times().empty() || last >= frames_) return last;
    const uint32_t key = keyAtOrBefore(last);
    auto next = std::upper_bound(keys().begin(), keys().end(), last);
    const uint32_t groupEnd = next == keys().end() ? frames_ : *next;
    // Only a window of the group is looked at (also when a whole file is one group): the
    // frames further on are shown after those up to last.
    const uint32_t end = std::min(groupEnd, last + kReorderWindow);
    // later[j - last]: the earliest time among the window's frames from j on.
    std::vector<double> later(end - last + 1, INFINITY);
    for (uint32_t j = end; j-- > last;) later[j - last] = std::min(later[j + 1 - last], times()[j]);
    double shown = -INFINITY;
    for (uint32_t j = last - std::min(last - key, kReorderWindow); j < last; ++j) shown = std::max(shown, times()[j]);
    // The first frame from last on after which every picture still to come is shown later
    // than every one before (the window's last frame at the latest).
    for (uint32_t i = last; i < end; ++i) {
        shown = std::max(shown, times()[i]);
        if (i + 1 >= groupEnd || shown < later[i + 1 - last]) return i;
    }
    return last;
}

bool Cursor::isKey(uint32_t index) const {
    return !video_ || std::binary_search(keys().begin(), keys().end(), index);
}

uint32_t Cursor::keyAtOrBefore(uint32_t index) const {
    auto it = std::upper_bound(keys().begin(), keys().end(), index);
    return it == keys().begin() ? 0u : *(it - 1);
}

void Cursor::sideRange(uint32_t p, double mainRate, const SideTrack &t, uint32_t *first, uint32_t *last) {
    double a = static_cast<double>(p) / mainRate * t.rate;
    double b = static_cast<double>(p + 1) / mainRate * t.rate;
    *first = a >= t.frames ? t.frames : static_cast<uint32_t>(a);
    *last = b >= t.frames ? t.frames : static_cast<uint32_t>(b);
}

uint32_t Cursor::nextIndex() const {
    if (!(mode_ & kBackward)) return position_;
    if (!groups_) return frames_ - 1 - position_;
    // What is left of the group comes after what was walked of it.
    const uint32_t left = position_ < frames_ ? frames_ - position_ : 0;
    return left > groupKey_ && left - groupKey_ <= groupEnd_ ? groupEnd_ - (left - groupKey_) : groupKey_;
}

void Cursor::advance() {
    ++position_;
    // Groups: once the group is walked, the one before it.
    if (groups_ && position_ < frames_ && frames_ - position_ <= groupKey_ && groupKey_ > 0) {
        groupEnd_ = groupKey_;
        groupKey_ = keyAtOrBefore(groupKey_ - 1);
    }
}

bool Cursor::grow(uint32_t frames, std::shared_ptr<const std::vector<uint32_t>> keys, std::vector<SideTrack> side,
                  std::shared_ptr<const std::vector<double>> times, double now) {
    if (frames <= frames_ || (mode_ & kBackward) || limit_ != frames_) return false;
    if (times != nullptr && !times->empty() && times->size() != frames) return false;
    const bool wasFinished = finished();
    const uint32_t added = frames - frames_;
    frames_ = frames;
    limit_ = frames;
    duration_ = mainRate_ > 0.0 ? frames / mainRate_ : 0.0;
    if (keys != nullptr) keys_ = std::move(keys);
    if (times != nullptr) times_ = std::move(times);
    side_ = std::move(side);
    // The new frames are due after those still pending, at the pace.
    if (wasFinished)
        plan(now, 0.0);
    else
        plannedEnd_ += static_cast<double>(added) / rate_;
    return true;
}

void Cursor::plan(double now, double lead) {
    plannedEnd_ = now + static_cast<double>(limit_ - std::min(position_, limit_)) / rate_ - lead;
}

void Cursor::setMode(uint8_t streamType, bool groups) {
    mode_ = streamType & 3u;
    groups_ = groups && (mode_ & kBackward) && video_;
}

// Backward by groups: the walk begins with the group that holds last, cut after it.
void Cursor::placeGroups(uint32_t last) {
    groupKey_ = keyAtOrBefore(last);
    groupEnd_ = last + 1;
    position_ = frames_ - 1 - last;
}

// A replay's start at stream time t in the mode in force.
void Cursor::placeAt(double t) {
    if (frames_ == 0) {
        position_ = 0;
    } else if (!(mode_ & kBackward)) {
        const uint32_t p = indexAtTime(t);
        position_ = video_ ? keyAtOrBefore(p) : p;
    } else if (groups_) {
        placeGroups(lastNeeded(t));
    } else {
        position_ = frames_ - 1 - indexAtTime(t);
    }
}

// Where the walk in the mode in force ends for a play that ends at stream time end: forward
// after the frame that shows every picture up to it; backward after the frame at it, by
// groups after its group.
uint32_t Cursor::limitAt(double end) const {
    if (frames_ == 0) return 0;
    if (!(mode_ & kBackward)) return lastNeeded(end) + 1;
    const uint32_t p = indexAtTime(end);
    return frames_ - (groups_ ? keyAtOrBefore(p) : p);
}

void Cursor::start(uint8_t streamType, double startTime, double now) {
    mode_ = streamType & 3u;
    update(mode_, startTime, now);
    // A client's description is made from its first frames, which must begin with a key
    // frame: backward play begins with the group that holds the start.
    if ((mode_ & kBackward) && video_ && !finished()) position_ = frames_ - 1 - keyAtOrBefore(nextIndex());
}

void Cursor::update(uint8_t streamType, double startTime, double now) {
    streamType &= 3u;
    fresh_ = true;
    limit_ = frames_;
    if (streamType == mode_) {
        position_ = 0;
        if (groups_ && frames_ > 0) placeGroups(frames_ - 1);
        if (frames_ > 0 && isfinite(startTime) && startTime > 0.0 && startTime < duration_) {
            uint32_t p = indexAtTime(startTime);
            if (groups_)
                placeGroups(lastNeeded(startTime));
            else if (mode_ & kBackward)
                position_ = frames_ - 1 - p;  // the frame at startTime comes first
            else
                position_ = video_ ? keyAtOrBefore(p) : p;
        }
        plan(now, 1.0 + fpsParam_ / mainRate_);
        return;
    }
    // The library's own modes from here on.
    keyInterval_ = 0.0;
    referenceOnly_ = false;
    if (((streamType ^ mode_) & kBackward) == 0) {
        // Backward by groups goes on in reverse file order from the frame it would walk next.
        if (groups_ && !finished()) position_ = frames_ - 1 - nextIndex();
        setMode(streamType, false);
        return;
    }
    turn(streamType, false, now);
}

// Turning round: the frame shown last comes again first in the new direction; forward play
// must begin at a key frame, backward play ends every group at its key frame anyway. The new
// direction starts at the pace, without a lead: a client turns its decoder round when it
// asks, and frames that would reach it in a burst meanwhile are lost to it in the middle of
// their group.
void Cursor::turn(uint8_t streamType, bool groups, double now) {
    const bool wasGroups = groups_;
    setMode(streamType, groups);
    if (!(mode_ & kBackward)) {
        uint32_t q = frames_ - std::min(position_, frames_);
        if (wasGroups) {
            // A client shows a group played backward once it has all of it: the last picture
            // shown is the key frame of the group above the one being walked (of this one
            // when it was walked to its end).
            q = q <= groupKey_ ? groupKey_ : keyAtOrBefore(std::min(groupEnd_, frames_ - 1));
        } else if (video_ && q < frames_) {
            q = keyAtOrBefore(q);
        }
        position_ = q;
    } else if (position_ == 0 || frames_ == 0) {
        position_ = frames_;  // nothing was played forward: nothing to play backward
    } else {
        // With B-frames the last frame sent may be a reference picture shown after pictures
        // not sent yet; backward play takes over after them.
        uint32_t last = std::min(position_, frames_) - 1;
        if (video_) last = turnIndex(last);
        if (groups_)
            placeGroups(last);
        else
            position_ = frames_ - 1 - last;
    }
    plan(now, 0.0);
}

bool Cursor::replay(const rtspserve::Replay &r, double now) {
    using rtspserve::Replay;
    const double speed = isfinite(r.scale) && r.scale != 0.0 ? std::clamp(fabs(r.scale), kMinSpeed, kMaxSpeed) : 1.0;
    const bool backward = r.scale < 0.0;
    const bool keyOnly = r.frames == Replay::Frames::intra || speed > kKeyOnlySpeed;
    const uint8_t type = static_cast<uint8_t>((backward ? kBackward : 0) | (keyOnly ? kKeyOnly : 0));
    const double interval =
        r.frames == Replay::Frames::intra && isfinite(r.intraInterval) && r.intraInterval > 0.0 ? r.intraInterval : 0.0;
    const bool referenceOnly = r.frames == Replay::Frames::predicted;
    // The range in stream time; a clock range needs the file's date.
    double from = NAN, end = NAN;
    if (r.range == Replay::Range::npt) {
        from = r.start;
        end = r.end;
    } else if (r.range == Replay::Range::clock && date_ > 0.0) {
        from = r.start - date_;
        end = r.end - date_;
    }
    const bool groups = backward && video_;
    const bool changed = type != mode_ || groups != groups_ || speed != speed_ || r.rateControl != paced_ ||
                         interval != keyInterval_ || referenceOnly != referenceOnly_ || isfinite(from);
    speed_ = speed;
    paced_ = r.rateControl;
    keyInterval_ = interval;
    referenceOnly_ = referenceOnly;
    rate_ = baseRate_ * speed_;
    double lead = 0.0;
    if (isfinite(from)) {
        setMode(type, groups);
        placeAt(from);
        limit_ = frames_;
        lead = 1.0 + fpsParam_ / mainRate_;
    } else if (((type ^ mode_) & kBackward) != 0) {
        limit_ = frames_;  // an end given for the other direction does not hold
        turn(type, groups, now);
    } else if (groups != groups_) {
        // Backward in reverse file order becomes backward by groups from the frame it would
        // walk next.
        const uint32_t next = finished() ? frames_ : nextIndex();
        setMode(type, groups);
        if (next < frames_) placeGroups(next);
    } else {
        setMode(type, groups);
    }
    if (isfinite(end)) limit_ = limitAt(end);
    // A new end alone keeps the play as it is, at the pace from here to its end.
    if (changed || isfinite(end)) plan(now, lead);
    if (changed) fresh_ = true;
    return changed;
}

uint32_t Cursor::due(double now) {
    if (finished()) return 0;
    uint32_t left = limit_ - position_;
    if (!paced_) return left;
    double pend = (plannedEnd_ - now) * rate_;
    uint32_t pending = pend <= 0.0 ? 0u : pend >= left ? left : static_cast<uint32_t>(pend);
    uint32_t d = left - pending;
    if (d > kFramesPerTrack) {
        // Too far behind (a slow client, or the lead of a new start): the schedule moves on
        // so that the frames now due are the bound, half a frame early.
        d = kFramesPerTrack;
        plannedEnd_ = now + (static_cast<double>(left - d) + 0.5) / rate_;
    }
    return d;
}

// A stretch's clock: its first frame is at least one frame period above every clock given
// before, and its stream times map onto the clock from the earliest (forward) or latest
// (backward) time among the frames it opens with, so that every picture of it lies above.
void Cursor::openStretch(uint32_t index) {
    const bool backward = (mode_ & kBackward) != 0;
    double o = timeOf(index);
    if (!times().empty()) {
        // The frames looked at, [from, to): those a decoder may reorder with the first.
        uint32_t from = index, to = index + 1;
        if (!backward) {
            to = std::min(frames_, index + kReorderWindow);
        } else if (groups_) {
            // The rest of the group, forward from index (the groups below are earlier).
            to = std::max(to, std::min(groupEnd_, frames_));
            from = std::max(index, to > kReorderWindow ? to - kReorderWindow : 0u);
        } else {
            from = index > kReorderWindow ? index - kReorderWindow : 0;
        }
        for (uint32_t j = from; j < to; ++j) o = backward ? std::max(o, times()[j]) : std::min(o, times()[j]);
    }
    origin_ = o;
    const double period = 1.0 / ((mainRate_ > 0.0 ? mainRate_ : 25.0) * speed_);
    base_ = isfinite(top_) ? top_ + period : 0.0;
    lastKey_ = NAN;
    fresh_ = false;
}

double Cursor::clockAt(double time) const {
    const double d = (mode_ & kBackward) ? origin_ - time : time - origin_;
    const double clock = base_ + d / speed_;
    return clock > base_ ? clock : base_;
}

std::vector<Feed> Cursor::batch(double now, uint32_t waiting, uint64_t waitingBytes,
                                const std::function<uint64_t(const Feed &)> &bytesOf) {
    std::vector<Feed> out;
    uint32_t cap = kFramesPerTrack * trackCount();
    if (waiting >= cap) return out;
    uint32_t room = cap - waiting;
    uint32_t d = due(now);
    const bool keyOnly = (mode_ & kKeyOnly) != 0;
    const bool interleave = mode_ == 0 && speed_ == 1.0 && !side_.empty();
    uint32_t fed = 0;
    for (uint32_t step = 0; step < d && !finished() && fed < kFramesPerTrack; ++step) {
        uint32_t index = nextIndex();
        if (keyOnly && !isKey(index)) {
            advance();
            continue;
        }
        const double time = timeOf(index);
        // Key frames closer than the interval asked to the last one sent are passed over.
        if (keyOnly && keyInterval_ > 0.0 && isfinite(lastKey_) && fabs(time - lastKey_) < keyInterval_ - 1e-9) {
            advance();
            continue;
        }
        uint32_t need = 1;
        uint32_t first[32] = {}, last[32] = {};
        if (interleave) {
            for (size_t k = 0; k < side_.size() && k < 32; ++k) {
                sideRange(index, mainRate_, side_[k], &first[k], &last[k]);
                // The last main-track frame takes the rest of every side track with it (as
                // much as the record may hold beside it).
                if (index + 1 == frames_)
                    last[k] = std::max(last[k], std::min(side_[k].frames, first[k] + kFramesPerTrack - 1));
                need += last[k] - first[k];
            }
        }
        if (need > room || (bytesOf && waitingBytes >= kRecordBytes)) break;
        // Each key frame of key-frames-only play stands alone between gaps, as does each
        // group of backward play by groups.
        const bool alone = keyOnly && video_;
        const bool opens = fresh_;
        if (opens) openStretch(index);
        const size_t from = out.size();
        Feed f{0, index};
        f.stamp.clock = clockAt(time);
        f.stamp.utc = date_ > 0.0 ? date_ + time : NAN;
        f.stamp.discontinuity = opens || alone || (groups_ && index == groupKey_);
        f.stamp.endOfSection = alone || (groups_ && index + 1 == groupEnd_);
        top_ = std::max(top_, f.stamp.clock);
        if (alone) lastKey_ = time;
        out.push_back(f);
        if (interleave)
            for (size_t k = 0; k < side_.size() && k < 32; ++k)
                for (uint32_t j = first[k]; j < last[k]; ++j) {
                    Feed s{static_cast<uint16_t>(k + 1), j};
                    const double t = sideTime(side_[k], j);
                    s.stamp.clock = clockAt(t);
                    s.stamp.utc = date_ > 0.0 ? date_ + t : NAN;
                    top_ = std::max(top_, s.stamp.clock);
                    out.push_back(s);
                }
        if (bytesOf)
            for (size_t i = from; i < out.size(); ++i) waitingBytes += bytesOf(out[i]);
        room -= need;
        ++fed;
        advance();
        // Key-frames-only play passes over the frames after a key frame at once (the pace is
        // kept: they count as walked), so that the play's last key frame is known as its last.
        while (keyOnly && !finished() && !isKey(nextIndex())) advance();
        // The play's last frame comes before its end; an end that stays (not the end of a file
        // that may still grow) is the stream's.
        if (finished()) {
            out[from].stamp.endOfSection = true;
            out[from].stamp.terminal = (mode_ & kBackward) || limit_ != frames_;
        }
    }
    return out;
}

}  // namespace kx::filestream
