#!/usr/bin/env python3
"""castreceiver's update check as a program, inside a network namespace that
has no route out (scripts/netns-run).

  off   No UpdateUrl: every connect/sendto the receiver makes during start-up,
        run and shutdown (traced with strace) goes to loopback, its own
        address or multicast; no name server is asked.
  on    UpdateUrl names a loopback server made here: the receiver asks it for
        the version file and the notes with the user agent "AutoUpdateAgent",
        finds no newer version and downloads nothing.

Exit 0 passed, 1 failed, 77 skipped (strace missing).
"""
import argparse
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

ADDR = "10.201.0.1"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("ok:", what, flush=True)


def run_receiver(args, workdir, ini_text, trace_path=None):
    ini = os.path.join(workdir, "castreceiver.ini")
    with open(ini, "w") as f:
        f.write(ini_text)
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.setdefault("SDL_AUDIODRIVER", "dummy")
    cmd = [args.castreceiver, "--headless", "--ip", ADDR, "--config", ini, "--seconds", "4",
           "--runtime-dir", os.path.join(workdir, "run")]
    if trace_path:
        cmd = ["strace", "-f", "-qq", "-e", "trace=connect,sendto,sendmsg", "-o", trace_path, "--"] + cmd
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    check(done.returncode == 0, f"receiver ran and stopped cleanly (status {done.returncode}) {done.stderr[-500:]}")
    return done


def allowed(addr):
    if addr.startswith("127.") or addr == ADDR or addr == "0.0.0.0":
        return True
    first = addr.split(".")[0]
    if first.isdigit() and 224 <= int(first) <= 239:  # multicast (SSDP) stays on lo in the namespace
        return True
    return addr in ("::1", "::") or addr.lower().startswith("ff")


def off_case(args):
    trace = os.path.join(args.workdir, "trace.txt")
    run_receiver(args, args.workdir, "[Config]\nBufferTime=300\n", trace)
    text = open(trace, encoding="utf-8", errors="replace").read()
    addrs = re.findall(r'inet_addr\("([0-9.]+)"\)', text) + re.findall(r'inet_pton\(AF_INET6, "([^"]+)"', text)
    check(len(text) > 0, "the receiver's calls were traced")
    outside = sorted({a for a in addrs if not allowed(a)})
    check(not outside, f"no connection or datagram leaves for an outside address: {outside}")
    check("htons(53)" not in text, "no name server is asked")


class UpdateHandler(http.server.BaseHTTPRequestHandler):
    files = {"/recv/castreceiver-version.txt": b"0.1.0.0\n", "/recv/castreceiver-update-info.txt": b"old"}
    seen = []

    def do_GET(self):
        UpdateHandler.seen.append((self.path, self.headers.get("User-Agent")))
        body = UpdateHandler.files.get(self.path)
        self.send_response(200 if body is not None else 404)
        self.send_header("Content-Length", str(len(body or b"")))
        self.end_headers()
        self.wfile.write(body or b"")

    def log_message(self, *a):
        pass


def on_case(args):
    server = http.server.HTTPServer(("127.0.0.1", 0), UpdateHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}/recv/"
        run_receiver(args, args.workdir, f"[Config]\nUpdateUrl={url}\n")
    finally:
        server.shutdown()
    paths = [p for p, _ in UpdateHandler.seen]
    check(paths == ["/recv/castreceiver-version.txt", "/recv/castreceiver-update-info.txt"],
          f"the version file and the notes were asked for, nothing else: {paths}")
    check(all(ua == "AutoUpdateAgent" for _, ua in UpdateHandler.seen), "with the user agent AutoUpdateAgent")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=["off", "on"])
    p.add_argument("--castreceiver", required=True)
    args = p.parse_args()
    if args.case == "off" and not shutil.which("strace"):
        print("skipped: strace is needed", file=sys.stderr)
        return 77
    with tempfile.TemporaryDirectory(prefix="kvupdate-e2e-") as workdir:
        args.workdir = workdir
        try:
            {"off": off_case, "on": on_case}[args.case](args)
        except Failure as e:
            print("FAILED:", e, flush=True)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
