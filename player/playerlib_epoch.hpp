// Play epochs of a player item: which frames a jump or a mode change leaves behind, and when
// it has landed.
//
// Every frame an item admits carries the number of the epoch it was admitted in (the frame
// callback stamps it). A control (a jump or a mode change) takes the next number before it is
// asked of the server, so every frame the server may have sent in answer carries it or a
// later one. The epoch a control makes current when it lands starts at its number ("the
// floor"): frames numbered before the floor belong to an older epoch and are never shown.
// Numbers are 16-bit serial numbers.
//
// Where a control lands:
//   - A jump lands on the first frame admitted inside its window: from 2 s before the target
//     when it goes forward, up to 2 s after it when it goes back. In forward play that frame
//     must also open a group of pictures, which the flushed decoders can start from. Until
//     then the stream plays on: frames outside the window are the old position's and stay in
//     the old epoch, so a jump the server refuses or ignores changes nothing. When it lands,
//     what is queued of the old epoch is flushed.
//   - A turn to backward play gives the old direction up as soon as it is asked (the queue is
//     flushed and the old epoch's pictures are no longer shown, so the last picture shown is
//     the turning point) and lands on the first frame admitted earlier than that picture; the
//     frames before it are the forward stream's and are dropped. This is judged before frames
//     reach the decoders: a backward group is decoded from its key frame, the last of its
//     frames to arrive, and a forward frame among them would spoil it.
//   - A turn to forward play gives the old direction up as soon as it is asked too, but all of
//     its frames are decoded (the forward stream starts at a key frame that may lie before the
//     turning point); it lands on the first decoded picture later than the last one shown.
//   - Any other mode change (key frames only or all of them, same direction) keeps the frames
//     of the old epoch and lands on the first frame admitted after it was asked; one that
//     changes nothing is done once asked.
// A control is done when the user callback accepts the first picture of its epoch.
#pragma once

#include <cstdint>
#include <limits>

namespace kx::player {

// True when epoch number a comes before b.
inline bool earlier(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0; }

// A control as the epoch rules see it.
struct Move {
    enum Kind : uint8_t { jump, turnBackward, turnForward, mode };
    Kind kind = mode;
    // jump: frames timed from low to high (seconds) are the new position's; groupStart: the
    // landing frame must open a group of pictures (forward play).
    double low = -std::numeric_limits<double>::infinity();
    double high = std::numeric_limits<double>::infinity();
    bool groupStart = false;
    // turns: stream time of the last picture shown when the control is asked.
    double turnedAt = 0;
    // mode: the stream already plays the mode asked for.
    bool same = false;

    // A jump to seconds; lastIn is the time of the newest frame received, forwardPlay the
    // direction the item plays in.
    static Move toPosition(double seconds, double lastIn, bool forwardPlay) {
        Move m;
        m.kind = jump;
        if (seconds > lastIn) {
            m.low = seconds - 2.0;
        } else {
            m.high = seconds + 2.0;
        }
        m.groupStart = forwardPlay;
        return m;
    }
    // A change from mode current to mode requested (bit 0: backward).
    static Move toMode(unsigned requested, unsigned current, double lastShown) {
        Move m;
        if ((requested ^ current) & 1) {
            m.kind = (requested & 1) ? turnBackward : turnForward;
            m.turnedAt = lastShown;
        } else {
            m.same = (requested & 3) == (current & 3);
        }
        return m;
    }
};

// The epochs of one item and the control under way. One thread uses it (the player's).
class Epochs {
public:
    // What becomes of a frame admitted while a control judges the item's frames.
    enum class Admit : uint8_t {
        pass,  // the old epoch's: to the decoders, numbered (by admit) into the old epoch
        land,  // the first of the new epoch: flush what is queued of older ones, then decode it
        keep,  // the new epoch's: to the decoders
        drop,  // neither: released
    };
    // What becomes of a decoded frame about to be offered to the user callback.
    enum class Offer : uint8_t { skip, show, land };

    // Number stamped on the frames admitted now.
    uint16_t admitting() const { return next_; }
    uint16_t floor() const { return floor_; }
    bool underWay() const { return open_; }
    bool landed() const { return open_ && landed_; }
    bool done() const { return open_ && done_; }
    bool isJump() const { return open_ && move_.kind == Move::jump; }
    // Frames go through admit() rather than straight to the decoders: while the control is
    // being asked, and until a jump or a turn to backward play has landed.
    bool judging() const {
        return open_ && (!asked_ || (!landed_ && (move_.kind == Move::jump || move_.kind == Move::turnBackward)));
    }

    // A control starts: frames admitted from now on carry the number returned.
    uint16_t open(const Move &m) {
        move_ = m;
        open_ = true;
        asked_ = landed_ = done_ = false;
        return ++next_;
    }
    // The client refused to ask it: its number stays part of the current epoch.
    void refused() { open_ = false; }
    // The client took it. True when what is queued is to be flushed now (a turn).
    bool asked() {
        asked_ = true;
        if (move_.kind == Move::turnBackward || move_.kind == Move::turnForward) {
            floor_ = next_;
            return true;
        }
        if (move_.kind == Move::mode && move_.same) landed_ = done_ = true;
        return false;
    }
    // Judges a frame admitted with number stamp (renumbered when it stays in the old epoch).
    Admit admit(uint16_t &stamp, double time, bool opensGroup) {
        if (!open_ || !asked_ || earlier(stamp, next_)) return Admit::pass;
        if (landed_) return Admit::keep;
        switch (move_.kind) {
        case Move::jump:
            if (time >= move_.low && time <= move_.high && (!move_.groupStart || opensGroup)) {
                landed_ = true;
                floor_ = next_;
                return Admit::land;
            }
            stamp = static_cast<uint16_t>(next_ - 1);
            return Admit::pass;
        case Move::turnBackward:
            if (time < move_.turnedAt) {
                landed_ = true;
                return Admit::land;
            }
            return Admit::drop;
        default: return Admit::keep;
        }
    }
    // Judges a decoded frame with number stamp and stream time before it is offered.
    Offer offer(uint16_t stamp, double time) {
        if (earlier(stamp, floor_)) return Offer::skip;
        if (open_ && asked_ && !landed_ && move_.kind == Move::turnForward && !earlier(stamp, next_)) {
            if (time <= move_.turnedAt) return Offer::skip;
            landed_ = true;
            return Offer::land;
        }
        return Offer::show;
    }
    // The user callback accepted a picture with number stamp. True when that is the first
    // picture of the control's epoch: the control is done.
    bool shown(uint16_t stamp) {
        if (!open_ || !asked_ || done_ || earlier(stamp, next_)) return false;
        if (!landed_ && move_.kind != Move::mode) return false;
        landed_ = done_ = true;
        return true;
    }
    // The control ends (done, past its limit, or its item leaves).
    void end() { open_ = false; }

private:
    Move move_;
    uint16_t next_ = 0;
    uint16_t floor_ = 0;
    bool open_ = false, asked_ = false, landed_ = false, done_ = false;
};

}  // namespace kx::player
