#!/usr/bin/python3
"""HLS fan-out cost: N plain players of one live path of kxserve, directly or through nginx.

  python3 bench/hls.py --kxserve build/bin/kxserve [--clients 1000] [--seconds 30] [--nginx]
                       [--size 640x360|1280x720] [--bitrate 2M] [--source-addresses A-B]

Makes a clip with ffmpeg (test pattern at --size, 25 frames/s, a key frame every second, about
--bitrate) in a temporary folder, starts kxserve with it as the live path /cam and HLS on
127.0.0.1, with --nginx also nginx in front as a caching reverse proxy (the configuration the
README recommends), waits for the first segment and runs tests/peers/hls_clients.py with N
clients for S seconds against /cam/stream.m3u8 (through nginx when it is there). Direct
clients are spread over the source addresses (default 127.0.0.2-127.0.0.250) so that
kxserve's per-address bound does not refuse them.

Prints one table: per process (kxserve, nginx, the clients) the CPU seconds it spent during
the run (utime + stime of /proc/PID/stat, after less before), that as a share of one core and
per client per second, and its resident memory (VmRSS, and VmHWM, the peak); the load average
before and after; kxserve's HLS requests by kind; and whether every client got every segment
of its run. Exit status 0 when they all did.

Do not run it with many clients while the machine is busy with other work: the numbers then
measure the neighbours.
"""

import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENTS = os.path.join(HERE, "..", "tests", "peers", "hls_clients.py")
NGINX = "/usr/sbin/nginx"
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime (fields 14 and 15)


def memory_kib(pid):
    out = {"VmRSS": 0, "VmHWM": 0}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key = line.split(":", 1)[0]
            if key in out:
                out[key] = int(line.split()[1])
    return out


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.read().decode("utf-8", "replace")
    except OSError:
        return ""


def nginx_config(d, listen, origin):
    return """daemon off;
master_process off;
worker_rlimit_nofile 65536;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  proxy_cache_path {d}/cache levels=1:2 keys_zone=hls:10m max_size=1g inactive=10m use_temp_path=off;
  upstream kxserve {{
    server 127.0.0.1:{origin};
    keepalive 32;
  }}
  server {{
    listen 127.0.0.1:{listen};
    location / {{
      proxy_pass http://kxserve;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_read_timeout 30s;
      proxy_cache hls;
      proxy_cache_key $scheme$proxy_host$request_uri;
      proxy_cache_valid 200 1s;
      proxy_cache_lock on;
      proxy_cache_lock_timeout 10s;
      proxy_cache_lock_age 10s;
      proxy_cache_use_stale updating error timeout;
      proxy_cache_background_update on;
    }}
  }}
}}
""".format(d=d, listen=listen, origin=origin)


def stop(proc, first_signal):
    if proc is None or proc.poll() is not None:
        return
    for sig in (first_signal, signal.SIGTERM):
        proc.send_signal(sig)
        try:
            proc.wait(10)
            return
        except subprocess.TimeoutExpired:
            pass
    proc.kill()
    proc.wait()


def make_clip(path, size, bitrate):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=%s:rate=25" % size, "-t", "20", "-c:v", "libx264", "-preset", "veryfast",
                    "-b:v", bitrate, "-maxrate", bitrate, "-bufsize", bitrate, "-g", "25", "-bf", "0",
                    "-pix_fmt", "yuv420p", "-f", "h264", path], check=True)


def hls_requests(api):
    text = get("http://127.0.0.1:%d/metrics" % api)
    return {m.group(1): int(float(m.group(2)))
            for m in re.finditer(r'^kxserve_hls_requests_total\{kind="([a-z_]+)"\} (\S+)$', text, re.M)}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--kxserve", required=True)
    p.add_argument("--clients", type=int, default=1000)
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--nginx", action="store_true")
    p.add_argument("--size", default="640x360", choices=["640x360", "1280x720"])
    p.add_argument("--bitrate", default="2M")
    p.add_argument("--source-addresses", default="127.0.0.2-127.0.0.250")
    args = p.parse_args()
    if args.nginx and not os.access(NGINX, os.X_OK):
        p.error(NGINX + " is missing (Debian package nginx)")
    # Room for every connection in kxserve, nginx and the clients (they inherit the limit).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4 * args.clients + 1024
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want if hard == resource.RLIM_INFINITY else min(want, hard), hard))

    tmp = tempfile.mkdtemp(prefix="kx_bench_hls.")
    server = nginx = None
    try:
        clip = os.path.join(tmp, "clip.h264")
        make_clip(clip, args.size, args.bitrate)
        log_path = os.path.join(tmp, "kxserve.log")
        with open(log_path, "w") as log:
            server = subprocess.Popen([args.kxserve, "--listen", "127.0.0.1:0", "--hls", "127.0.0.1:0", "--api",
                                       "127.0.0.1:0", "--live", "/cam=" + clip, "--clients",
                                       str(max(4096, 2 * args.clients)), "--quiet"],
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def announced(label):
            with open(log_path) as f:
                m = re.search(r"kxserve: %s http://127\.0\.0\.1:(\d+)" % label, f.read())
            return int(m.group(1)) if m else 0

        hls = wait_for(lambda: announced("hls"), 20, "kxserve's hls listener")
        api = wait_for(lambda: announced("api"), 20, "kxserve's api listener")
        base = "http://127.0.0.1:%d" % hls
        if args.nginx:
            port = free_port()
            conf = os.path.join(tmp, "nginx.conf")
            with open(conf, "w") as f:
                f.write(nginx_config(tmp, port, hls))
            nginx = subprocess.Popen([NGINX, "-p", tmp + "/", "-e", os.path.join(tmp, "error.log"), "-c", conf],
                                     stdin=subprocess.DEVNULL)
            base = "http://127.0.0.1:%d" % port
        url = base + "/cam/stream.m3u8"
        wait_for(lambda: re.search(r"^seg\d+\.m4s$", get(url), re.M), 30, "the first segment at " + url)

        watched = [("kxserve", server.pid)] + ([("nginx", nginx.pid)] if nginx else [])
        cpu_before = {name: cpu_seconds(pid) for name, pid in watched}
        load_before = load()
        requests_before = hls_requests(api)
        report = os.path.join(tmp, "clients.json")
        command = [sys.executable, CLIENTS, url, "--clients", str(args.clients), "--seconds", str(args.seconds),
                   "--json", report]
        if not args.nginx and args.source_addresses:
            command += ["--source-addresses", args.source_addresses]
        started = time.monotonic()
        clients = subprocess.Popen(command)
        # wait4: the clients' own CPU time and peak memory (not those of other children).
        _, status, usage = os.wait4(clients.pid, 0)
        clients.returncode = rc = os.waitstatus_to_exitcode(status)
        elapsed = time.monotonic() - started
        cpu = {name: cpu_seconds(pid) - cpu_before[name] for name, pid in watched}
        cpu["hls_clients"] = usage.ru_utime + usage.ru_stime
        memory = {name: memory_kib(pid) for name, pid in watched}
        memory["hls_clients"] = {"VmRSS": 0, "VmHWM": usage.ru_maxrss}
        load_after = load()
        requests = hls_requests(api)
        with open(report) as f:
            totals = json.load(f)["totals"]

        print("HLS fan-out: %d clients, %s s, %s %s, %s" % (args.clients, args.seconds, args.size, args.bitrate,
                                                           "through nginx" if args.nginx else "direct"))
        print("%-12s %9s %8s %16s %10s %10s" % ("process", "cpu s", "% core", "us/client/s", "RSS MiB", "HWM MiB"))
        for name in [n for n, _ in watched] + ["hls_clients"]:
            m = memory[name]
            print("%-12s %9.2f %8.1f %16.1f %10s %10.1f" % (
                name, cpu[name], 100 * cpu[name] / elapsed, 1e6 * cpu[name] / args.clients / elapsed,
                "%.1f" % (m["VmRSS"] / 1024) if m["VmRSS"] else "-", m["VmHWM"] / 1024))
        print("load         %s before, %s after" % (load_before, load_after))
        print("kxserve hls  " + ", ".join("%s %d" % (k, v - requests_before.get(k, 0))
                                          for k, v in sorted(requests.items()) if v - requests_before.get(k, 0)))
        print("clients      %d/%d got every segment of their run; %d segments (%d distinct), %.1f MB, "
              "%.1f Mb/s, %d gaps, %d errors" % (
                  totals["ok"], totals["clients"], totals["segments"], totals["distinct_segments"],
                  totals["bytes"] / 1e6, 8 * totals["bytes"] / 1e6 / elapsed, totals["gaps"], totals["errors"]))
        everyone = rc == 0 and totals["ok"] == totals["clients"]
        print("result       " + ("every client got every segment" if everyone else "some clients missed segments"))
        return 0 if everyone else 1
    finally:
        stop(nginx, signal.SIGQUIT)
        stop(server, signal.SIGTERM)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
