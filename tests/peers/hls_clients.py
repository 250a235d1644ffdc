#!/usr/bin/python3
"""Many plain HLS viewers of one live media playlist, in one process (asyncio, stdlib only).

  hls_clients.py URL --clients N --seconds S [--source-addresses A-B] [--json OUT]

URL is a media playlist (http://host:port/cam/stream.m3u8). Each client holds its own
HTTP/1.1 keep-alive connection (a new one when the server closes it) and follows the playlist
as a player that ignores the low-latency parts would: it reads the playlist, starts at the
newest whole segment, fetches the initialization segment (EXT-X-MAP, again whenever its URI
changes) and then every whole segment that appears, in order. It learns of new segments with
a blocking reload for the next one (?_HLS_msn=LAST+1) when the server offers it
(CAN-BLOCK-RELOAD=YES), else by reloading every half target duration. After S seconds no
further playlist is asked for; the segments already listed are still fetched.

A client fails on any error: a status other than 200 (a 404 for a segment means it left the
window before the client came to it), a connection that breaks, a timeout, a body that is not
MP4, a segment it missed because the playlist moved past it (a gap), or no segment at all.

--source-addresses spreads the clients over local addresses (127.0.0.2-127.0.0.250: client i
binds to the i-th, round robin), so that a server's bound on connections per address does not
turn them away.

The report (JSON, to OUT, or to standard output without --json) has one entry per client:
its msn range, segment count, gaps ([first missed, last missed]), errors, bytes and requests;
and totals over all. A one-line summary goes to standard error. Exit status 0 when every
client got a contiguous run of at least one segment and no error, 1 otherwise, 2 on bad
arguments.
"""

import argparse
import asyncio
import ipaddress
import json
import re
import resource
import sys
import time
import urllib.parse

MEDIA_BOXES = (b"moof", b"styp", b"prft", b"sidx", b"emsg")


class HttpError(Exception):
    pass


class Connection:
    """One keep-alive HTTP/1.1 connection, opened again when the server closed it."""

    def __init__(self, host, port, source, timeout):
        self.host, self.port, self.source, self.timeout = host, port, source, timeout
        self.reader = self.writer = None
        self.opens = 0
        self.answered = 0  # answers on the connection open now

    async def open(self):
        local = (self.source, 0) if self.source else None
        self.reader, self.writer = await asyncio.wait_for(
            asyncio.open_connection(self.host, self.port, local_addr=local, limit=1 << 20), self.timeout)
        self.opens += 1
        self.answered = 0

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None

    async def get(self, target, timeout=None):
        """(status, headers, body length, first bytes of the body) of GET target."""
        reused = self.writer is not None and self.answered > 0
        try:
            if self.writer is None:
                await self.open()
            return await asyncio.wait_for(self._exchange(target), timeout or self.timeout)
        except (ConnectionError, asyncio.IncompleteReadError, HttpError) as e:
            self.close()
            # A kept connection the server closed meanwhile: once more on a new one.
            if reused and not isinstance(e, HttpError):
                await self.open()
                return await asyncio.wait_for(self._exchange(target), timeout or self.timeout)
            raise
        except BaseException:
            self.close()
            raise

    async def _exchange(self, target):
        self.writer.write(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: hls_clients\r\n\r\n"
                           % (target, self.host, self.port)).encode())
        await self.writer.drain()
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/1.") or not parts[1].isdigit():
            raise HttpError("bad status line %r" % lines[0])
        status = int(parts[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        length, first = 0, b""
        if headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size_line = await self.reader.readuntil(b"\r\n")
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    await self._trailer()
                    break
                first, length = await self._body(size, first, length)
                await self.reader.readexactly(2)
        elif "content-length" in headers:
            first, length = await self._body(int(headers["content-length"]), first, length)
        elif status not in (204, 304):
            raise HttpError("answer without a length")
        self.answered += 1
        if headers.get("connection", "").lower() == "close" or parts[0] == "HTTP/1.0":
            self.close()
        return status, headers, length, first

    async def _trailer(self):
        while (await self.reader.readuntil(b"\r\n")) != b"\r\n":
            pass

    async def _body(self, size, first, length):
        # Media is counted, not kept: its first bytes (the box type) and, for playlists, all of
        # it (callers look at first only up to the size they need).
        keep = 1 << 16
        while size > 0:
            chunk = await self.reader.read(min(size, 1 << 18))
            if not chunk:
                raise asyncio.IncompleteReadError(b"", size)
            if len(first) < keep:
                first += chunk[:keep - len(first)]
            size -= len(chunk)
            length += len(chunk)
        return first, length


class Playlist:
    def __init__(self, text):
        if not text.startswith("#EXTM3U"):
            raise HttpError("not a playlist")
        self.target = 2.0
        self.sequence = 0
        self.map = None
        self.segments = []  # (msn, uri)
        self.ended = False
        self.blocking = False
        msn = None
        inf = False
        for line in text.splitlines():
            line = line.strip()
            if line.startswith("#EXT-X-TARGETDURATION:"):
                self.target = float(line.split(":", 1)[1])
            elif line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
                self.sequence = int(line.split(":", 1)[1])
                msn = self.sequence
            elif line.startswith("#EXT-X-MAP:"):
                m = re.search(r'URI="([^"]*)"', line)
                self.map = m.group(1) if m else None
            elif line.startswith("#EXT-X-SERVER-CONTROL:"):
                self.blocking = "CAN-BLOCK-RELOAD=YES" in line
            elif line.startswith("#EXT-X-ENDLIST"):
                self.ended = True
            elif line.startswith("#EXTINF:"):
                inf = True
            elif line and not line.startswith("#"):
                if msn is None:
                    raise HttpError("segment before EXT-X-MEDIA-SEQUENCE")
                if inf:
                    self.segments.append((msn, line))
                    msn += 1
                inf = False
        self.next = msn if msn is not None else 0  # the first whole segment not listed yet


class Client:
    def __init__(self, index, url, source, deadline, timeout):
        u = urllib.parse.urlsplit(url)
        self.index, self.source, self.deadline = index, source, deadline
        self.base = u.path.rsplit("/", 1)[0] + "/"
        self.playlist_path = u.path
        self.query = u.query
        self.conn = Connection(u.hostname, u.port or 80, source, timeout)
        self.timeout = timeout
        self.first = self.last = None
        self.segments = 0
        self.gaps = []
        self.errors = []
        self.bytes = 0
        self.requests = 0
        self.playlists = 0
        self.inits = 0
        self.map = None

    def report(self):
        return {"client": self.index, "source": self.source, "first_msn": self.first, "last_msn": self.last,
                "segments": self.segments, "gaps": self.gaps, "errors": self.errors, "bytes": self.bytes,
                "requests": self.requests, "playlists": self.playlists, "inits": self.inits,
                "connections": self.conn.opens}

    def ok(self):
        return not self.errors and not self.gaps and self.segments > 0

    def url(self, uri):
        return uri if uri.startswith("/") else self.base + uri

    async def fetch(self, target, timeout=None):
        self.requests += 1
        status, headers, length, first = await self.conn.get(target, timeout)
        self.bytes += length
        if status != 200:
            raise HttpError("%s: status %d" % (target, status))
        return headers, length, first

    async def load(self, msn=None, target_duration=0.0):
        target = self.playlist_path
        query = [q for q in [self.query] if q]
        if msn is not None:
            query.append("_HLS_msn=%d" % msn)
        if query:
            target += "?" + "&".join(query)
        self.playlists += 1
        # A blocking reload waits up to about a segment's duration before it is answered.
        _, length, body = await self.fetch(target, self.timeout + 3 * target_duration)
        if length > len(body):
            raise HttpError("playlist of %d bytes" % length)
        return Playlist(body.decode("utf-8", "replace"))

    async def media(self, uri, init):
        _, length, first = await self.fetch(self.url(uri))
        box = first[4:8]
        if len(first) < 8 or (box != b"ftyp" if init else box not in MEDIA_BOXES):
            raise HttpError("%s: not %s (box %r)" % (uri, "an initialization segment" if init else "a segment", box))

    async def run(self):
        try:
            await self._follow()
        except asyncio.TimeoutError:
            self.errors.append("timeout")
        except (OSError, HttpError, asyncio.IncompleteReadError, ValueError, UnicodeError) as e:
            self.errors.append("%s: %s" % (type(e).__name__, e))
        finally:
            self.conn.close()

    async def _follow(self):
        pl = await self.load()
        # Start at the newest whole segment (or the one being made when none is whole yet).
        want = pl.segments[-1][0] if pl.segments else pl.next
        while True:
            if pl.map is not None and pl.map != self.map:
                await self.media(pl.map, True)
                self.map = pl.map
                self.inits += 1
            for msn, uri in pl.segments:
                if msn < want:
                    continue
                if msn > want:
                    # The window moved past segments this client never saw.
                    self.gaps.append([want, msn - 1])
                await self.media(uri, False)
                self.segments += 1
                self.first = msn if self.first is None else self.first
                self.last = msn
                want = msn + 1
            if pl.ended or time.monotonic() >= self.deadline:
                return
            if pl.blocking:
                pl = await self.load(max(want, pl.next), pl.target)
            else:
                await asyncio.sleep(max(pl.target / 2, 0.1))
                pl = await self.load()


def addresses(text):
    a, _, b = text.partition("-")
    lo = ipaddress.ip_address(a)
    hi = ipaddress.ip_address(b) if b else lo
    if hi < lo or int(hi) - int(lo) > 65535:
        raise ValueError("bad address range %r" % text)
    return [str(ipaddress.ip_address(int(lo) + i)) for i in range(int(hi) - int(lo) + 1)]


async def main_async(args):
    sources = addresses(args.source_addresses) if args.source_addresses else [None]
    started = time.monotonic()
    deadline = started + args.seconds
    clients = [Client(i, args.url, sources[i % len(sources)], deadline, args.timeout) for i in range(args.clients)]
    # Connections are opened a batch at a time so that a thousand SYNs do not overflow the
    # server's listen queue at once.
    gate = asyncio.Semaphore(64)

    async def one(c):
        async with gate:
            try:
                await c.conn.open()
            except (OSError, asyncio.TimeoutError) as e:
                c.errors.append("connect: %s" % e)
                return
        await c.run()

    await asyncio.gather(*(one(c) for c in clients))
    return clients, time.monotonic() - started


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("url")
    p.add_argument("--clients", type=int, default=1)
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--source-addresses", default="")
    p.add_argument("--timeout", type=float, default=15.0, help="seconds an ordinary request may take")
    p.add_argument("--json", default="")
    args = p.parse_args()
    if args.clients < 1 or args.seconds <= 0 or not args.url.startswith("http://"):
        p.error("needs an http:// URL, --clients >= 1 and --seconds > 0")
    try:
        if args.source_addresses:
            addresses(args.source_addresses)
    except ValueError as e:
        p.error(str(e))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < args.clients * 2 + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard == resource.RLIM_INFINITY else
                                                    min(hard, max(soft, args.clients * 2 + 64)), hard))

    clients, elapsed = asyncio.run(main_async(args))
    reports = [c.report() for c in clients]
    seen = set()
    for c in clients:
        if c.first is not None:
            got = set(range(c.first, c.last + 1))
            for lo, hi in c.gaps:
                got.difference_update(range(lo, hi + 1))
            seen |= got
    ok = sum(1 for c in clients if c.ok())
    totals = {
        "clients": len(clients), "ok": ok, "failed": len(clients) - ok, "seconds": round(elapsed, 3),
        "segments": sum(c.segments for c in clients), "distinct_segments": len(seen),
        "first_msn": min(seen) if seen else None, "last_msn": max(seen) if seen else None,
        "gaps": sum(len(c.gaps) for c in clients), "errors": sum(len(c.errors) for c in clients),
        "bytes": sum(c.bytes for c in clients), "requests": sum(c.requests for c in clients),
        "playlists": sum(c.playlists for c in clients), "inits": sum(c.inits for c in clients),
        "connections": sum(c.conn.opens for c in clients),
    }
    out = json.dumps({"totals": totals, "clients": reports}, indent=1)
    if args.json:
        with open(args.json, "w") as f:
            f.write(out + "\n")
    else:
        print(out)
    first_error = next((e for c in clients for e in c.errors), "")
    print("hls_clients: %d/%d clients ok, %d segments (%d distinct, msn %s..%s), %d gaps, %d errors%s"
          % (ok, len(clients), totals["segments"], totals["distinct_segments"], totals["first_msn"],
             totals["last_msn"], totals["gaps"], totals["errors"],
             ("; first: " + first_error) if first_error else ""), file=sys.stderr)
    return 0 if ok == len(clients) else 1


if __name__ == "__main__":
    sys.exit(main())
