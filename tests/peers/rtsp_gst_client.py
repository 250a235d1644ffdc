#!/usr/bin/python3
"""RTSP test client built on GStreamer's rtspsrc (RTP over the RTSP connection).

Plays URL until --buffers depayloaded H.264 buffers arrived, then prints "buffers N" and
exits 0. On an error it prints "error: MESSAGE (DEBUG)" (GStreamer's texts; the debug text names
the RTSP status, e.g. "Unauthorized") and
exits 1; after --timeout seconds without enough buffers it prints "timeout buffers N" and
exits 2.

  --user U --password P      credentials (rtspsrc user-id / user-pw)
  --ca FILE                  rtsps: trust this CA file (PEM) instead of the system's
  --insecure                 rtsps: verify nothing

Needs python3-gi and GStreamer's rtsp and rtp plugins.
"""

import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib, Gst  # noqa: E402


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--buffers", type=int, default=25)
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("--ca")
    ap.add_argument("--insecure", action="store_true")
    args = ap.parse_args(argv)

    Gst.init(None)
    pipeline = Gst.Pipeline.new("client")
    src = Gst.ElementFactory.make("rtspsrc", "src")
    depay = Gst.ElementFactory.make("rtph264depay", "depay")
    sink = Gst.ElementFactory.make("fakesink", "sink")
    src.set_property("location", args.url)
    src.set_property("protocols", "tcp")
    src.set_property("latency", 0)
    if args.user is not None:
        src.set_property("user-id", args.user)
    if args.password is not None:
        src.set_property("user-pw", args.password)
    if args.ca:
        src.set_property("tls-database", Gio.TlsFileDatabase.new(args.ca))
    if args.insecure:
        src.set_property("tls-validation-flags", Gio.TlsCertificateFlags(0))
    sink.set_property("signal-handoffs", True)
    sink.set_property("sync", False)
    for e in (src, depay, sink):
        pipeline.add(e)
    depay.link(sink)

    def on_pad(_src, pad):
        caps = pad.get_current_caps() or pad.query_caps(None)
        if caps and caps.to_string().find("H264") >= 0:
            pad.link(depay.get_static_pad("sink"))

    src.connect("pad-added", on_pad)

    loop = GLib.MainLoop()
    state = {"buffers": 0, "rc": 2, "text": None}

    def finish(rc, text):
        if state["text"] is None:
            state["rc"], state["text"] = rc, text
            loop.quit()

    def on_handoff(*_):
        state["buffers"] += 1
        if state["buffers"] >= args.buffers:
            GLib.idle_add(finish, 0, "buffers %d" % state["buffers"])

    sink.connect("handoff", on_handoff)

    def on_message(_bus, msg):
        if msg.type == Gst.MessageType.ERROR:
            err, debug = msg.parse_error()
            finish(1, "error: %s (%s)" % (err.message, debug or ""))
        elif msg.type == Gst.MessageType.EOS:
            finish(1, "error: end of stream")

    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    GLib.timeout_add(int(args.timeout * 1000), finish, 2, None)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    print(state["text"] or "timeout buffers %d" % state["buffers"])
    sys.stdout.flush()
    return state["rc"]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
