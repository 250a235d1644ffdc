#!/usr/bin/python3
"""Replay client built on GStreamer's rtspsrc in onvif mode (RTP over the RTSP connection).

Describes and plays URL, every request carrying "Require: onvif-replay" (rtspsrc 1.22 in
onvif mode does not add it itself), from its start to its end without pace. Once the
pipeline plays, the first picture is decoded and the play's last packet (the end-of-section
mark of the replay extension) came, it seeks the way a replay client does: at --rate
(negative: backward), with --key-units (GST_SEEK_FLAG_TRICKMODE_KEY_UNITS, which rtspsrc asks
for as "Frames: intra"), over the segment from --start to --stop, absolute times in seconds
since 1900-01-01 UTC (rtspsrc counts an onvif stream's segment in NTP time and asks for it as
"Range: clock=").

rtspsrc pushes the packets that reach it while it waits for the answer to its PLAY, and a
packet of the play before the seek that comes then can leave the decoder with that play's
segment: the seek waits for the end of the first play, and packets of it that come after the
seek anyway (their extension names the CSeq of the PLAY that started them) are dropped.

What comes after the seek is printed in the order it comes:
  rtp SEQ NTP FLAGS   every RTP packet: its sequence number, its replay extension's NTP
                      time (seconds since 1900) and flag byte (two hex digits), or "- -"
                      when it has no replay extension
  picture PTS MD5     every decoded picture: its time (nanoseconds since 1900, which
                      rtponvifparse takes from the extension) and the MD5 of its I420 bytes
Once --units access units (packets of one time) came, the last one to its end-of-section
packet, or else once no packet came for --quiet seconds, an end of stream pushed after the
packets makes the decoder give out the pictures it holds (played backward, a group of
pictures is shown only when the next one begins); then "done" and exit 0. An error prints
"error: MESSAGE" and exits 1; when the seek brings nothing within --timeout, "timeout" and
exit 2.

The jitter buffer runs in buffer-mode none (RTP timestamps alone): in its default mode it
drops the first packets of a play that arrive before the pipeline runs.

Needs python3-gi with GStreamer's rtsp, rtp, onvif (gst-plugins-bad) and libav plugins.
"""

import argparse
import hashlib
import struct
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
from gi.repository import GLib, Gst, GstRtsp  # noqa: E402

EXTENSION_PROFILE = 0xABAC


def extension(packet):
    """(NTP seconds, flag byte, CSeq byte) of an RTP packet's replay extension, or None."""
    if len(packet) < 12 or not packet[0] & 0x10:
        return None
    at = 12 + 4 * (packet[0] & 15)
    if len(packet) < at + 16:
        return None
    profile, words = struct.unpack_from(">HH", packet, at)
    if profile != EXTENSION_PROFILE or words < 3:
        return None
    seconds, fraction = struct.unpack_from(">II", packet, at + 4)
    return seconds + fraction / 2.0**32, packet[at + 12], packet[at + 13]


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--rate", type=float, default=1.0)
    ap.add_argument("--key-units", action="store_true")
    ap.add_argument("--start", type=float, required=True)
    ap.add_argument("--stop", type=float)
    ap.add_argument("--units", type=int)
    ap.add_argument("--quiet", type=float, default=3.0)
    ap.add_argument("--timeout", type=float, default=30.0)
    args = ap.parse_args(argv)

    Gst.init(None)
    pipeline = Gst.parse_launch(
        "rtspsrc name=src onvif-mode=true onvif-rate-control=false protocols=tcp buffer-mode=none "
        "! rtponvifparse name=parse ! rtph264depay ! h264parse ! avdec_h264 ! videoconvert "
        "! video/x-raw,format=I420 ! appsink name=sink sync=false emit-signals=true")
    src = pipeline.get_by_name("src")
    src.set_property("location", args.url)
    sink = pipeline.get_by_name("sink")

    def before_send(_src, message):
        message.add_header(GstRtsp.RTSPHeaderField.REQUIRE, "onvif-replay")
        return True

    src.connect("before-send", before_send)

    loop = GLib.MainLoop()
    lines = []
    state = {"rc": 2, "over": False, "playing": False, "picture": False, "ended": False, "seeking": False,
             "rtp": False,
             "pictures": False,
             "packets": 0, "units": 0, "time": None, "last": 0.0, "drained": False, "began": time.monotonic(),
             "cseq": None}

    def finish(rc, text):
        if not state["over"]:
            state["over"] = True
            state["rc"] = rc
            lines.append(text)
            loop.quit()
        return False

    def seek():
        flags = Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE
        if args.key_units:
            flags |= Gst.SeekFlags.TRICKMODE_KEY_UNITS
        stop_type = Gst.SeekType.NONE if args.stop is None else Gst.SeekType.SET
        stop = -1 if args.stop is None else int(round(args.stop * Gst.SECOND))
        state["seeking"] = True
        if not pipeline.seek(args.rate, Gst.Format.TIME, flags, Gst.SeekType.SET,
                             int(round(args.start * Gst.SECOND)), stop_type, stop):
            finish(1, "error: the seek was refused")
        return False

    # A seek before the pipeline plays may leave the decoder with the first play's segment.
    def ready():
        if state["playing"] and state["picture"] and state["ended"] and not state["seeking"]:
            seek()
        return False

    # What passes a pad after the seek's flush belongs to the new play.
    def after_flush(key):
        def probe(_pad, info):
            event = info.get_event()
            if state["seeking"] and event is not None and event.type == Gst.EventType.FLUSH_STOP:
                state[key] = True
            return Gst.PadProbeReturn.OK
        return probe

    parse_sink = pipeline.get_by_name("parse").get_static_pad("sink")
    parse_sink.add_probe(Gst.PadProbeType.EVENT_FLUSH, after_flush("rtp"))
    sink.get_static_pad("sink").add_probe(Gst.PadProbeType.EVENT_FLUSH, after_flush("pictures"))

    def on_packet(_pad, info):
        buf = info.get_buffer()
        packet = buf.extract_dup(0, buf.get_size())
        ext = extension(packet)
        if not state["rtp"]:
            if ext:
                state["cseq"] = ext[2]  # the play before the seek
                if ext[1] & 0x40 and not state["ended"]:
                    state["ended"] = True
                    GLib.idle_add(ready)
            return Gst.PadProbeReturn.OK
        if ext and ext[2] == state["cseq"]:
            return Gst.PadProbeReturn.DROP
        seq = struct.unpack_from(">H", packet, 2)[0] if len(packet) >= 4 else -1
        lines.append("rtp %d %s" % (seq, "%.9f %02x" % ext[:2] if ext else "- -"))
        state["packets"] += 1
        state["last"] = time.monotonic()
        if ext and ext[0] != state["time"]:
            state["units"] += 1
            state["time"] = ext[0]
        if args.units is not None and (state["units"] > args.units or
                                       (state["units"] == args.units and ext and ext[1] & 0x40)):
            GLib.idle_add(drain)
        return Gst.PadProbeReturn.OK

    parse_sink.add_probe(Gst.PadProbeType.BUFFER, on_packet)

    def on_sample(appsink):
        sample = appsink.emit("pull-sample")
        buf = sample.get_buffer()
        if not state["picture"]:
            state["picture"] = True
            GLib.idle_add(ready)
        elif state["pictures"]:
            s = sample.get_caps().get_structure(0)
            width, height = s.get_value("width"), s.get_value("height")
            data = buf.extract_dup(0, buf.get_size())
            if len(data) != width * height + 2 * ((width + 1) // 2) * ((height + 1) // 2):
                GLib.idle_add(finish, 1, "error: a picture of %d bytes is not packed I420" % len(data))
            else:
                lines.append("picture %d %s" % (buf.pts, hashlib.md5(data).hexdigest()))
        return Gst.FlowReturn.OK

    sink.connect("new-sample", on_sample)

    def drain():
        if not state["drained"]:
            state["drained"] = True
            # Through the pad the packets come by: the end follows the packet it passes.
            parse_sink.send_event(Gst.Event.new_eos())
        return False

    def watch():
        now = time.monotonic()
        if state["packets"] > 0 and now - state["last"] >= args.quiet:
            drain()
        if now - state["began"] >= args.timeout:
            finish(2, "timeout")
        return not state["over"]

    def on_message(_bus, msg):
        if msg.type == Gst.MessageType.STATE_CHANGED and msg.src == pipeline:
            if msg.parse_state_changed()[1] == Gst.State.PLAYING:
                state["playing"] = True
                ready()
        elif msg.type == Gst.MessageType.ERROR:
            err, debug = msg.parse_error()
            finish(1, "error: %s (%s)" % (err.message, debug or ""))
        elif msg.type == Gst.MessageType.EOS:
            finish(0 if state["drained"] else 1, "done" if state["drained"] else "error: end of stream")

    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    GLib.timeout_add(100, watch)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    print("\n".join(lines))
    sys.stdout.flush()
    return state["rc"]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
