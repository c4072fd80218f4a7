#!/usr/bin/env python3
"""End-to-end runs of the UDP mirror: castsend streams to kvrecv over real
sockets and the receiver's account is held against the sender's manifest.

    e2e.py CASE --castsend PATH --kvrecv PATH

Cases:
  clean  10 s of 720p30 with audio on loopback: every access unit intact and
         byte-identical to the manifest, every one decoded, PCM of every
         audio frame sent.
  loss   5 % seeded random loss with FEC 30 % and NACK: at least 99.5 % of
         the access units intact, every intact one byte-identical, FEC
         rebuilds and NACK retransmissions in the totals.
  burst  seeded losses in runs of up to 8 datagrams with NACK: gaps that FEC
         cannot fill are requested and retransmitted; at least 99 % intact.
  resent losses that start at 2 % of the datagrams in runs of up to 8, from
         the first datagram on, resent copies lost as well: the sender
         resends from its first second on, gaps whose resent copies were lost
         are asked for again, and at most one access unit is damaged.
  join   the receiver starts 2 s into a stream whose key frames come every
         10 s: it asks for a key frame and shows pictures long before the
         sender's next one (the time to the first picture is printed;
         E2E_JOIN_RECV_OPTS adds kvrecv options, e.g. "--buffer-ms 0").
  flood  random datagrams and truncated or corrupted copies of real ones
         sprayed at the three ports during a stream: no crash, at least half
         of the access units sent during the flood arrive intact, pictures
         come again after the flood up to the stream's end, every pool full
         after close; the pictures decoded during the flood are reported.
  requests  forged retransmission and key-frame request records sent to the
         receiver's request port and to the sender's sockets, from a socket
         that is neither side's peer, during a stream through the relay: the
         receiver resends nothing, the sender resends nothing for them and
         makes no key frame for them, bytes sent in answer stay below the
         bytes of the forgeries (the amplification factor is printed), the
         stream stays intact.
  forward  90 forged video datagrams, each 16 sequence numbers ahead of the
         one before, the first 32 ahead of the live number (past the
         reordering lead), sent in one burst: the
         access units of the two seconds after the burst arrive intact (the
         longest gap between pictures is printed). Then the last two pieces
         of an already delivered frame, sent again with the next sequence
         numbers, a few times: no access unit flagged undamaged differs from
         what was sent.
  netns  two network namespaces joined by a veth pair, 5 % kernel loss by an
         nftables rule on the receiver's ingress (resent packets included):
         at least 99 % of the access units intact, every intact
         one byte-identical, FEC rebuilds and NACK retransmissions. Needs
         root; skipped (exit 77) without it.

The older seeded cases start their loss after the first datagrams
(--clean-start), so that they judge a stream in its steady state; the
kernel loss rule is installed at the same point. The resent case loses
from the start.

Every process and wait is bounded in time; helpers are ended by their pid.

For a look after a run: E2E_KEEP_DIR=DIR writes every child's output lines
there, each with its arrival time; E2E_LOG=LEVEL makes kvrecv print the
link's messages from that level on (it slows the receiver down a little).
"""
import argparse
import json
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

SKIP = 77
CLEAN_START = 1200  # datagrams before the older cases' loss begins
PCM_FRAME_BYTES = 4096


class Failure(Exception):
    pass


def check(cond, what):
    print(("ok    " if cond else "FAIL  ") + what, flush=True)
    if not cond:
        raise Failure(what)


class Proc:
    """A child whose output lines are collected by reader threads."""

    def __init__(self, argv, name):
        self.name = name
        self.argv = argv
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, bufsize=1)
        self.out = []
        self.err = []
        self.when = {id(self.out): [], id(self.err): []}  # arrival time of each line
        self.cond = threading.Condition()
        self.threads = [threading.Thread(target=self._read, args=(self.p.stdout, self.out), daemon=True),
                        threading.Thread(target=self._read, args=(self.p.stderr, self.err), daemon=True)]
        for t in self.threads:
            t.start()

    def _read(self, stream, into):
        for line in stream:
            with self.cond:
                into.append(line.rstrip("\n"))
                self.when[id(into)].append(time.monotonic())
                self.cond.notify_all()

    def wait_line(self, pred, timeout, stream="out"):
        """Waits for a line matching pred; returns it or None."""
        end = time.monotonic() + timeout
        seen = 0
        with self.cond:
            while True:
                lines = self.out if stream == "out" else self.err
                for line in lines[seen:]:
                    if pred(line):
                        return line
                seen = len(lines)
                left = end - time.monotonic()
                if left <= 0 or self.p.poll() is not None and seen == len(lines):
                    return None
                self.cond.wait(min(left, 0.2))

    def finish(self, timeout, sig=None):
        """Sends sig (if given), waits for the exit; kills it past the timeout."""
        if sig is not None and self.p.poll() is None:
            self.p.send_signal(sig)
        try:
            self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait(timeout=10)
            raise Failure("%s did not end within %.0f s" % (self.name, timeout))
        finally:
            for t in self.threads:
                t.join(timeout=5)
        return self.p.returncode

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait(timeout=10)


def log_option():
    """With E2E_LOG=LEVEL set, kvrecv prints the link's messages from that level on."""
    level = os.environ.get("E2E_LOG")
    return ["--log", level] if level else []


def keep_output(*procs):
    """With E2E_KEEP_DIR set, writes every child's output there for a look after the run."""
    where = os.environ.get("E2E_KEEP_DIR")
    if not where:
        return
    os.makedirs(where, exist_ok=True)
    for p in procs:
        if p is None:
            continue
        for kind, lines in (("out", p.out), ("err", p.err)):
            with open(os.path.join(where, "%s.%s" % (p.name, kind)), "w") as f:
                for t, line in zip(p.when[id(lines)], lines):
                    f.write("%.3f %s\n" % (t, line))


def free_port_base(ip="127.0.0.1"):
    """A media port P such that P, P + 2 and P + 3 are free UDP ports."""
    rnd = random.Random()
    for _ in range(100):
        p = rnd.randrange(20000, 60000)
        socks = []
        try:
            for q in (p, p + 2, p + 3):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind((ip, q))
            return p
        except OSError:
            pass
        finally:
            for s in socks:
                s.close()
    raise Failure("no free UDP ports")


def json_line(lines):
    for line in reversed(lines):
        if line.startswith("{"):
            return json.loads(line)
    return None


def parse_manifest(path):
    out = []
    with open(path) as f:
        for line in f:
            w = line.split()
            if len(w) >= 4 and w[0] == "au":
                out.append((int(w[1]), int(w[2]), w[3]))
    return out


class Run:
    """What one stream left behind."""

    def __init__(self, manifest, recv_lines, recv_code, send_lines, send_code):
        self.manifest = manifest
        self.recv_code = recv_code
        self.send_code = send_code
        self.aus = []
        self.pictures = []
        self.pcm_bytes = 0
        self.audio_blocks = []  # (pts, bytes) of every PCM block
        for line in recv_lines:
            w = line.split()
            if not w:
                continue
            if w[0] == "au" and len(w) == 6:
                self.aus.append((int(w[1]), int(w[2]), w[3], int(w[4]), int(w[5])))
            elif w[0] == "video" and len(w) == 6:
                self.pictures.append(int(w[2]))
            elif w[0] == "audio" and len(w) == 4:
                self.pcm_bytes += int(w[3])
                self.audio_blocks.append((int(w[2]), int(w[3])))
        self.totals = json_line(recv_lines) or {}
        self.sender = json_line(send_lines) or {}
        self.sender_lines = list(send_lines)

    def intact(self):
        """Manifest units received undamaged and byte-identical, and the
        undamaged received units whose bytes differ from the manifest."""
        sent = {pts: (length, crc) for pts, length, crc in self.manifest}
        good, wrong = set(), []
        for pts, length, crc, damaged, _ in self.aus:
            if damaged:
                continue
            if sent.get(pts) == (length, crc):
                good.add(pts)
            else:
                wrong.append(pts)
        return good, wrong

    def print_not_intact(self, bad, most):
        """Prints up to `most` time stamps of units not intact, d = damaged, m = missing."""
        if bad:
            print("      not intact (pts ms; d = damaged, m = missing): %s"
                  % " ".join("%d%s" % (p, "d" if any(a[0] == p for a in self.aus) else "m") for p in bad[:most]),
                  flush=True)

    def summary(self):
        t = self.totals
        print("sender:   %s" % json.dumps(self.sender, sort_keys=True), flush=True)
        keys = ("access_units", "damaged", "decoded_pictures", "pcm_bytes", "fec_rebuilt_video", "nack_requested",
                "nack_received", "key_frame_requests", "loss_before_fec", "loss_after_fec", "pool_missing_at_close",
                "latency_ms", "stopped_by")
        print("receiver: %s" % json.dumps({k: t.get(k) for k in keys}, sort_keys=True), flush=True)


def stream(args, send_opts, recv_opts=(), seconds=5.0, ip="127.0.0.1", port=None, recv_prefix=(),
           send_prefix=(), during=None, workdir=None):
    """Starts kvrecv, streams with castsend, stops kvrecv; returns a Run.
    `during(sender_proc, port)` runs in a thread while the sender streams."""
    port = port or free_port_base(ip)
    manifest = os.path.join(workdir, "manifest.txt")
    recv = Proc(list(recv_prefix) + [args.kvrecv, "--ip", ip, "--port", str(port), "--seconds",
                                      str(int(seconds + 30))] + list(recv_opts) + log_option(), "kvrecv")
    send = None
    helper = None
    try:
        if not recv.wait_line(lambda l: l.startswith("kvrecv: receiving"), 20, stream="err"):
            raise Failure("kvrecv did not start: %s" % " | ".join(recv.err[-3:]))
        send = Proc(list(send_prefix) + [args.castsend, "--to", "%s:%d" % (ip, port), "--seconds", str(seconds),
                                         "--manifest", manifest] + list(send_opts), "castsend")
        if during:
            helper = threading.Thread(target=during, args=(send, port), daemon=True)
            helper.start()
        send_code = send.finish(timeout=seconds * 4 + 30)
        if helper:
            helper.join(timeout=30)
        time.sleep(2.5)  # the last pictures leave the jitter buffer and the decoder
        recv_code = recv.finish(timeout=30, sig=signal.SIGINT)
    finally:
        if send:
            send.kill()
        recv.kill()
    if send.err:
        print("castsend stderr: " + " | ".join(send.err[-5:]), flush=True)
    keep_output(recv, send)
    run = Run(parse_manifest(manifest) if os.path.exists(manifest) else [], recv.out, recv_code, send.out,
              send_code)
    run.summary()
    return run


def stream_via(args, relay, port, send_opts, recv_opts, seconds, during, workdir):
    """stream() with castsend pointed at the relay, which forwards to kvrecv on `port`."""
    manifest = os.path.join(workdir, "manifest.txt")
    recv = Proc([args.kvrecv, "--ip", "127.0.0.1", "--port", str(port), "--seconds", str(int(seconds + 30))]
                + list(recv_opts) + log_option(), "kvrecv")
    send = None
    helper = None
    try:
        if not recv.wait_line(lambda l: l.startswith("kvrecv: receiving"), 20, stream="err"):
            raise Failure("kvrecv did not start: %s" % " | ".join(recv.err[-3:]))
        send = Proc([args.castsend, "--to", "127.0.0.1:%d" % relay.base, "--seconds", str(seconds), "--manifest",
                     manifest] + list(send_opts), "castsend")
        helper = threading.Thread(target=during, args=(send, port), daemon=True)
        helper.start()
        send_code = send.finish(timeout=seconds * 4 + 30)
        helper.join(timeout=30)
        relay.drain()
        time.sleep(2.5)
        recv_code = recv.finish(timeout=30, sig=signal.SIGINT)
    finally:
        if send:
            send.kill()
        recv.kill()
    keep_output(recv, send)
    run = Run(parse_manifest(manifest) if os.path.exists(manifest) else [], recv.out, recv_code, send.out,
              send_code)
    run.picture_times = [t for t, line in zip(recv.when[id(recv.out)], recv.out) if line.startswith("video ")]
    run.summary()
    return run


def check_common(run):
    check(run.send_code == 0, "castsend exited with 0 (got %s)" % run.send_code)
    check(run.recv_code == 0, "kvrecv exited with 0 (got %s)" % run.recv_code)
    check(bool(run.totals), "kvrecv printed its totals")
    check(len(run.manifest) > 0, "the manifest lists %d access units" % len(run.manifest))
    missing = run.totals.get("pool_missing_at_close", {})
    check(bool(missing) and all(v == 0 for v in missing.values()),
          "every packet pool is full again after close %s" % missing)


def check_lossy(run, need_rebuilt, need_nack, min_intact=0.995):
    check_common(run)
    good, wrong = run.intact()
    ratio = len(good) / len(run.manifest)
    run.print_not_intact([pts for pts, _, _ in run.manifest if pts not in good], 20)
    check(ratio >= min_intact, "%.2f %% of %d access units intact (>= %.1f %%)"
          % (100 * ratio, len(run.manifest), 100 * min_intact))
    check(not wrong, "every undamaged access unit is byte-identical to the manifest (%d differ)" % len(wrong))
    t = run.totals
    if need_rebuilt:
        check(t.get("fec_rebuilt_video", 0) > 0, "FEC rebuilt %s video packets" % t.get("fec_rebuilt_video"))
    if need_nack:
        check(t.get("nack_requested", 0) > 0 and t.get("nack_received", 0) > 0,
              "NACK asked for %s packets and got %s back" % (t.get("nack_requested"), t.get("nack_received")))
        check(run.sender.get("retransmitted", 0) > 0,
              "the sender resent %s packets from its store" % run.sender.get("retransmitted"))


def case_clean(args, tmp):
    run = stream(args, ["--testsrc", "1280x720@30"], ["--nack", "1"], seconds=10, workdir=tmp)
    check_common(run)
    received = [(pts, length, crc) for pts, length, crc, _, _ in run.aus]
    check(received == run.manifest, "all %d access units arrived in order, byte-identical to the manifest"
          % len(run.manifest))
    check(all(a[3] == 0 for a in run.aus), "no access unit is flagged damaged")
    check(len(run.pictures) == len(run.manifest) and run.totals.get("decoded_pictures") == len(run.manifest),
          "every access unit decoded (%d pictures)" % len(run.pictures))
    expected = run.sender.get("audio_frames", -1) * PCM_FRAME_BYTES
    check(run.pcm_bytes == expected and run.totals.get("pcm_bytes") == expected,
          "PCM of every audio frame sent: %d bytes = %.3f s" % (run.pcm_bytes, run.pcm_bytes / 4.0 / 44100))


def case_loss(args, tmp):
    run = stream(args, ["--testsrc", "1280x720@30", "--bitrate", "2000", "--fec-ratio", "30", "--loss", "5", "--seed", "7",
                        "--clean-start", str(CLEAN_START)], ["--nack", "1"], seconds=8, workdir=tmp)
    check(run.sender.get("dropped", 0) > 0, "the seam dropped %s datagrams" % run.sender.get("dropped"))
    check_lossy(run, need_rebuilt=True, need_nack=True)


def case_burst(args, tmp):
    run = stream(args, ["--testsrc", "1280x720@30", "--bitrate", "2000", "--fec-ratio", "30", "--loss", "0.8", "--burst", "8",
                        "--seed", "11", "--clean-start", str(CLEAN_START)], ["--nack", "1"], seconds=8,
                 workdir=tmp)
    check(run.sender.get("dropped", 0) > 0, "the seam dropped %s datagrams" % run.sender.get("dropped"))
    # A retransmission leaves the sender only with its next packet, which at
    # 30 frames a second may come after the receiver stopped waiting for it;
    # such a gap stays, so a unit or two may be damaged here.
    check_lossy(run, need_rebuilt=False, need_nack=True, min_intact=0.99)


def case_resent(args, tmp):
    run = stream(args, ["--testsrc", "1280x720@30", "--bitrate", "2000", "--fec-ratio", "30", "--loss", "2", "--burst", "8",
                        "--seed", "5"], ["--nack", "1"], seconds=10, workdir=tmp)
    check(run.sender.get("dropped", 0) > 0, "the seam dropped %s datagrams" % run.sender.get("dropped"))
    # The first progress line comes one second after the start; the picture
    # it names last is the one due then or the one before (966 or 1000).
    first = [l for l in run.sender_lines if l.startswith("progress pts ")][:1]
    resent_first = int(first[0].split("retransmitted")[1].split()[0]) if first else 0
    check(resent_first > 0, "the sender resent %d packets in the stream's first second" % resent_first)
    check(run.totals.get("nack_reasks", 0) > 0,
          "gaps whose resent copies were lost were asked for again (%s asks, %s packets)"
          % (run.totals.get("nack_reasks"), run.totals.get("nack_reasked")))
    check_lossy(run, need_rebuilt=False, need_nack=True, min_intact=1.0 - 1.5 / len(run.manifest))


def case_join(args, tmp):
    port = free_port_base()
    manifest = os.path.join(tmp, "manifest.txt")
    send = Proc([args.castsend, "--to", "127.0.0.1:%d" % port, "--testsrc", "1280x720@30", "--key-interval", "10",
                 "--seconds", "7", "--manifest", manifest], "castsend")
    recv = None
    try:
        # E2E_JOIN_AFTER_S moves the join against the sender's half-second
        # report cycle (figures).
        time.sleep(float(os.environ.get("E2E_JOIN_AFTER_S", "2.0")))
        started = time.monotonic()
        recv = Proc([args.kvrecv, "--ip", "127.0.0.1", "--port", str(port), "--nack", "1", "--seconds", "40"]
                    + os.environ.get("E2E_JOIN_RECV_OPTS", "").split() + log_option(), "kvrecv")
        first = recv.wait_line(lambda l: l.startswith("video "), 20)
        opened = recv.wait_line(lambda l: l.startswith("kvrecv: receiving"), 5, stream="err")
        if first and opened:
            at = recv.when[id(recv.out)][recv.out.index(first)]
            open_at = recv.when[id(recv.err)][recv.err.index(opened)]
            print("      first picture %.0f ms after the receiver was started, %.0f ms after its link opened"
                  % (1000 * (at - started), 1000 * (at - open_at)), flush=True)
        send_code = send.finish(timeout=60)
        time.sleep(2.5)
        recv_code = recv.finish(timeout=30, sig=signal.SIGINT)
    finally:
        send.kill()
        if recv:
            recv.kill()
    keep_output(recv, send)
    run = Run(parse_manifest(manifest), recv.out, recv_code, send.out, send_code)
    run.summary()
    check(send_code == 0 and recv_code == 0, "both sides exited with 0 (%s, %s)" % (send_code, recv_code))
    check(run.totals.get("key_frame_requests", 0) >= 1,
          "the receiver asked for a key frame (%s requests)" % run.totals.get("key_frame_requests"))
    check(run.sender.get("idr_forced", 0) >= 1, "the sender made %s key frames on request"
          % run.sender.get("idr_forced"))
    # The stream's own key frames come at 0 s and 10 s; it ends at 7 s.
    check(first is not None and len(run.pictures) > 30,
          "%d pictures decoded before the stream's next own key frame" % len(run.pictures))


class Relay:
    """Stands between castsend and kvrecv on loopback: forwards the sender's
    datagrams to the receiver and the receiver's reports and requests back,
    one socket per channel (so the receiver learns the relay as its peer).
    While flooding, it sprays the receiver's three ports, from those same
    sockets, with random datagrams and truncated or corrupted copies of the
    datagrams it has just forwarded."""

    def __init__(self, recv_port):
        self.base = free_port_base()
        self.recv_ports = (recv_port, recv_port + 2, recv_port + 3)
        self.socks = []
        for q in (self.base, self.base + 2, self.base + 3):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
            s.bind(("127.0.0.1", q))
            s.setblocking(False)
            self.socks.append(s)
        self.sender_addr = [None, None, None]
        self.recent = [[], [], []]
        self.flooding = threading.Event()
        self.stop = threading.Event()
        self.forwarded = 0
        self.last_forward = time.monotonic()
        self.garbage = 0
        self.resent = []  # (time, bytes) of the sender's resent copies
        self.last_video = None  # the newest media datagram of the video channel
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _spray(self, rnd, count):
        for _ in range(count):
            c = rnd.randrange(3)
            kind = rnd.random()
            if kind < 0.3 or not self.recent[c]:
                data = rnd.randbytes(rnd.randrange(1, 1500))
            else:
                real = rnd.choice(self.recent[c])
                if kind < 0.65:
                    data = real[:rnd.randrange(0, len(real))]
                else:
                    b = bytearray(real)
                    for _ in range(rnd.randrange(1, 9)):
                        b[rnd.randrange(0, min(len(b), 64) if rnd.random() < 0.5 else len(b))] = rnd.getrandbits(8)
                    data = bytes(b)
            try:
                self.socks[c].sendto(data, ("127.0.0.1", self.recv_ports[c]))
                self.garbage += 1
            except OSError:
                pass

    def _run(self):
        rnd = random.Random(5)
        next_spray = time.monotonic()
        # Bounded by the stop flag, which the case sets once the stream is over.
        while not self.stop.is_set():
            ready = select.select(self.socks, [], [], 0.002)[0]
            for s in ready:
                c = self.socks.index(s)
                for _ in range(64):
                    try:
                        data, addr = s.recvfrom(4096)
                    except (BlockingIOError, OSError):
                        break
                    try:
                        if addr[1] == self.recv_ports[c]:  # the receiver's reports and requests
                            if self.sender_addr[c]:
                                s.sendto(data, self.sender_addr[c])
                        else:
                            self.sender_addr[c] = addr
                            s.sendto(data, ("127.0.0.1", self.recv_ports[c]))
                            self.forwarded += 1
                            self.last_forward = time.monotonic()
                            if len(data) > 1 and (data[1] & 0x7F) > 100:  # a copy resent from the store
                                self.resent.append((self.last_forward, len(data)))
                            elif c == 1 and len(data) > 76 and (data[1] & 0x7F) == 14:
                                self.last_video = data
                            self.recent[c].append(data)
                            del self.recent[c][:-32]
                    except OSError:
                        pass
            now = time.monotonic()
            if self.flooding.is_set() and now >= next_spray:
                self._spray(rnd, 100)  # about 20000 a second
                # A relay that falls behind does not catch up in bursts: the
                # forwarding of real datagrams comes first.
                next_spray = max(next_spray + 0.005, now - 0.005)

    def drain(self, quiet=1.0, limit=20.0):
        """Waits until nothing has been forwarded for `quiet` seconds, so that a
        relay slowed down by a busy machine has handed everything on."""
        end = time.monotonic() + limit
        while time.monotonic() < end and time.monotonic() - self.last_forward < quiet:
            time.sleep(0.1)

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)
        for s in self.socks:
            s.close()


def case_flood(args, tmp):
    port = free_port_base()
    relay = Relay(port)
    flood_window = (1.5, 4.5)  # seconds of the stream
    seconds = 8  # a key frame (every 2 s, or asked for) comes well before the end

    def during(send, _port):
        if send.wait_line(lambda l: l.startswith("sending"), 10):
            time.sleep(flood_window[0])
            relay.flooding.set()
            time.sleep(flood_window[1] - flood_window[0])
            relay.flooding.clear()

    try:
        # castsend talks to the relay; the manifest and the receiver are as usual.
        run = stream_via(args, relay, port, ["--testsrc", "1280x720@30"], ["--nack", "1"], seconds, during, tmp)
    finally:
        relay.close()
    window = flood_window[1] - flood_window[0]
    check(relay.garbage > 20000, "sprayed %d datagrams of garbage (%.0f per second), forwarded %d"
          % (relay.garbage, relay.garbage / window, relay.forwarded))
    check_common(run)
    during_flood = [p for p in run.pictures if flood_window[0] * 1000 + 500 <= p <= flood_window[1] * 1000]
    after_flood = [p for p in run.pictures if p >= flood_window[1] * 1000 + 500]
    # Copies with altered headers pass the header check with sequence numbers
    # far from the stream's and throw the reordering window around; how many
    # pictures survive the flood itself is reported, not required.
    frames_in_window = sum(1 for pts, _, _ in run.manifest if flood_window[0] * 1000 + 500 <= pts <= flood_window[1] * 1000)
    sent = set(run.manifest)
    foreign = [a for a in run.aus if (a[0], a[1], a[2]) not in sent]
    print("info  %d of %d pictures decoded during the flood; %d access units flagged damaged; %d handed over "
          "that were never sent, %d of them not flagged damaged"
          % (len(during_flood), frames_in_window, run.totals.get("damaged", 0), len(foreign),
             sum(1 for a in foreign if not a[3])), flush=True)
    # Foreign and damaged datagrams are set aside without throwing the
    # reordering window away, so the stream itself keeps arriving: most units
    # sent during the flood come through intact (the rest are hit by copies
    # whose alterations no check can see).
    good, _ = run.intact()
    sent_in_window = [pts for pts, _, _ in run.manifest if flood_window[0] * 1000 + 500 <= pts <= flood_window[1] * 1000]
    intact_in_window = sum(1 for pts in sent_in_window if pts in good)
    check(intact_in_window * 2 >= len(sent_in_window), "%d of %d access units sent during the flood arrived intact "
          "(>= 50 %%)" % (intact_in_window, len(sent_in_window)))
    check(len(after_flood) > 0, "pictures decoded after the flood (%d)" % len(after_flood))
    check(run.pictures and max(run.pictures) >= run.manifest[-1][0] - 1000,
          "the stream decodes to its end (last picture at %s ms of %d)"
          % (max(run.pictures) if run.pictures else None, run.manifest[-1][0]))


def rtp_datagram(pt, seq, payload, ssrc=0x4321):
    return bytes([0x90, pt, (seq >> 8) & 0xFF, seq & 0xFF, 0, 0, 0, 1]) + struct.pack(">I", ssrc) + \
        bytes([0x00, 0x12, 0x00, 0x01, 0, 0, 0, 0]) + payload


def data_block(data, check_word=4321):
    crc = zlib.crc32(struct.pack("<I", check_word)) & 0xFFFFFFFF
    return struct.pack("<IIII", crc, 0x9AC97DFD, len(data), check_word) + data


def request_datagram(seq, number, kind, first=0, last=0):
    """A request record (kind 0: resend first..last, 1: key frame) as the
    request channel carries it."""
    record = struct.pack("<IIIIHH", 0xFABC1234, number, kind, 1, first, last)
    return rtp_datagram(24, seq, data_block(record))


def sender_ports(send):
    """castsend's own ports (audio, video, requests) from its start line."""
    line = send.wait_line(lambda l: l.startswith("sending"), 10)
    if not line or "from ports " not in line:
        return None
    return [int(p) for p in line.split("from ports ")[1].split(",")[0].split("/")]


def case_requests(args, tmp):
    port = free_port_base()
    relay = Relay(port)
    window = (2.0, 5.0)  # seconds of the stream with forged requests
    seconds = 8
    attacker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    attacker.bind(("127.0.0.1", 0))
    attacker.setblocking(False)
    sent = {"bytes": 0, "datagrams": 0}
    answered = {"bytes": 0}
    times = {}

    def during(send, recv_port):
        ports = sender_ports(send)
        if not ports:
            return
        time.sleep(window[0])
        times["start"] = time.monotonic()
        rnd = random.Random(3)
        number = rnd.getrandbits(32)
        targets = [("127.0.0.1", recv_port + 3)] + [("127.0.0.1", p) for p in ports]
        seqs = {to: rnd.randrange(65536) for to in targets}  # a well-formed stream of its own to each
        end = time.monotonic() + window[1] - window[0]
        while time.monotonic() < end:
            # Ten rounds a second: to the receiver's request port, and to each
            # of the sender's sockets, a request for every sequence number and
            # a key-frame request.
            for kind, first, last in ((0, 0, 65535), (1, 0, 0)):
                for to in targets:
                    number = (number + 1) & 0xFFFFFFFF
                    seqs[to] = (seqs[to] + 1) & 0xFFFF
                    d = request_datagram(seqs[to], number, kind, first, last)
                    try:
                        attacker.sendto(d, to)
                        sent["bytes"] += len(d)
                        sent["datagrams"] += 1
                    except OSError:
                        pass
            deadline = time.monotonic() + 0.1
            while time.monotonic() < deadline:
                if select.select([attacker], [], [], max(0.0, deadline - time.monotonic()))[0]:
                    try:
                        while True:
                            answered["bytes"] += len(attacker.recv(4096))
                    except (BlockingIOError, OSError):
                        pass
        times["end"] = time.monotonic()

    try:
        run = stream_via(args, relay, port, ["--testsrc", "1280x720@30"], ["--nack", "1"], seconds, during, tmp)
    finally:
        relay.close()
        attacker.close()
    check_common(run)
    check(sent["datagrams"] > 100, "sent %d forged request datagrams (%d bytes)" % (sent["datagrams"], sent["bytes"]))
    start, end = times.get("start", 0), times.get("end", 0) + 0.5
    resent = sum(n for t, n in relay.resent if start <= t <= end)
    amplification = (resent + answered["bytes"]) / max(1, sent["bytes"])
    print("info  in answer to %d forged bytes: %d bytes to the forger, %d bytes resent by the sender; "
          "amplification factor %.3f" % (sent["bytes"], answered["bytes"], resent, amplification), flush=True)
    check(amplification <= 1.0, "bytes sent in answer to the forgeries do not exceed them (factor %.3f)"
          % amplification)
    check(run.sender.get("retransmitted", 0) == 0,
          "the sender resent nothing (%s packets): no forged request was served" % run.sender.get("retransmitted"))
    asked = run.totals.get("key_frame_requests", 0)
    check(run.sender.get("key_requests", 0) <= asked,
          "the sender made key frames only for the receiver's %d requests (%s)" % (asked, run.sender.get("key_requests")))
    good, wrong = run.intact()
    check(len(good) == len(run.manifest), "all %d access units intact (%d)" % (len(run.manifest), len(good)))
    check(not wrong, "no undamaged access unit differs from the manifest (%d)" % len(wrong))


def case_forward(args, tmp):
    port = free_port_base()
    relay = Relay(port)
    seconds = 8
    burst = {}

    def during(send, recv_port):
        if not send.wait_line(lambda l: l.startswith("sending"), 10):
            return
        time.sleep(3.0)
        live = relay.last_video
        if live is None:
            return
        seq = (live[2] << 8) | live[3]
        burst["pts"] = struct.unpack_from("<I", live, 48 + 16)[0]
        burst["time"] = time.monotonic()
        # The first lies well past the reordering lead (16) of the live
        # number: a datagram within the lead, from the peer's own address,
        # cannot be told from the real one, and whether the real one or the
        # forgery comes first is a race of the relay's forwarding.
        for k in range(90):
            forged = bytearray(live)
            s_ = (seq + 32 + 16 * k) & 0xFFFF
            forged[2], forged[3] = s_ >> 8, s_ & 0xFF
            # From the peer's own socket, as an attacker spoofing it would.
            relay.socks[1].sendto(bytes(forged), ("127.0.0.1", recv_port + 2))
        # Then, after the two seconds the burst is judged by, a few times, the
        # last two pieces of an already delivered frame again, with the next
        # sequence numbers.
        burst["replays"] = 0
        time.sleep(2.3)
        for _ in range(6):
            time.sleep(0.3)
            # Between two frames, when the newest frame has just been handed on.
            quiet_until = time.monotonic() + 0.1
            while time.monotonic() < quiet_until and time.monotonic() - relay.last_forward < 0.008:
                time.sleep(0.001)
            # Each datagram carries one fragment: a slice block (28 bytes) with
            # a media unit header that numbers the frame and its fragments.
            recent = [d for d in list(relay.recent[1]) if len(d) > 76 and (d[1] & 0x7F) == 14]
            if not recent:
                continue
            newest = recent[-1]
            live_frame = struct.unpack_from("<I", newest, 48 + 20)[0]
            pieces = {}
            for d in recent:
                frame, count, index = struct.unpack_from("<IHH", d, 48 + 20)
                if frame <= live_frame and count >= 3:
                    pieces.setdefault(frame, {})[index] = (count, d)
            for frame, got in sorted(pieces.items(), reverse=True):
                count = next(iter(got.values()))[0]
                if count - 2 in got and count - 1 in got:
                    seq = (newest[2] << 8) | newest[3]
                    for k, index in enumerate((count - 2, count - 1)):
                        replay = bytearray(got[index][1])
                        s_ = (seq + 1 + k) & 0xFFFF
                        replay[2], replay[3] = s_ >> 8, s_ & 0xFF
                        replay[16:19] = b"\0\0\0"  # outside any FEC group: handed straight on
                        relay.socks[1].sendto(bytes(replay), ("127.0.0.1", recv_port + 2))
                    burst["replays"] += 1
                    break

    try:
        run = stream_via(args, relay, port, ["--testsrc", "1280x720@30"], ["--nack", "1"], seconds, during, tmp)
    finally:
        relay.close()
    check_common(run)
    check("pts" in burst, "sent 90 forged datagrams stepping 16 ahead at %s ms of the stream" % burst.get("pts"))
    t0 = burst["time"]
    # The longest stretch without a picture in the 2 s after the burst, before
    # the replays begin.
    times = [t0] + [t for t in run.picture_times if t0 < t <= t0 + 2.0] + [t0 + 2.0]
    gaps = [b - a for a, b in zip(times, times[1:])]
    print("info  longest time without a picture in the 2 s after the burst: %.0f ms (%d pictures)"
          % (1000 * max(gaps), len(times) - 2), flush=True)
    after = [pts for pts, _, _ in run.manifest if burst["pts"] < pts <= burst["pts"] + 2000]
    good, wrong = run.intact()
    intact = sum(1 for pts in after if pts in good)
    print("info  %d access units flagged undamaged differ from what was sent (%d replays)"
          % (len(wrong), burst.get("replays", 0)), flush=True)
    check(after and intact == len(after), "%d of %d access units of the 2 s after the burst intact"
          % (intact, len(after)))
    check(burst.get("replays", 0) > 0, "replayed the last two pieces of a delivered frame %d times"
          % burst.get("replays", 0))
    check(not wrong, "no undamaged access unit differs from the manifest (%d)" % len(wrong))


def sh(*argv, check_rc=True):
    r = subprocess.run(list(argv), stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    if check_rc and r.returncode != 0:
        raise Failure("%s: %s" % (" ".join(argv), r.stderr.strip()))
    return r


def case_netns(args, tmp):
    if os.geteuid() != 0:
        print("SKIP: the namespace test needs root (network namespaces, veth, nftables)", flush=True)
        return SKIP
    tag = "%d" % (os.getpid() % 100000)
    snd, rcv = "kvsnd" + tag, "kvrcv" + tag
    veth_s, veth_r = "kvs" + tag, "kvr" + tag
    net = "10.%d.%d" % (200 + os.getpid() % 50, os.getpid() % 250)
    ip_s, ip_r = net + ".1", net + ".2"
    try:
        r = sh("ip", "netns", "add", snd, check_rc=False)
        if r.returncode != 0:
            print("SKIP: cannot create network namespaces here: %s" % r.stderr.strip(), flush=True)
            return SKIP
        sh("ip", "netns", "add", rcv)
        sh("ip", "link", "add", veth_s, "type", "veth", "peer", "name", veth_r)
        sh("ip", "link", "set", veth_s, "netns", snd)
        sh("ip", "link", "set", veth_r, "netns", rcv)
        sh("ip", "-n", snd, "addr", "add", ip_s + "/24", "dev", veth_s)
        sh("ip", "-n", rcv, "addr", "add", ip_r + "/24", "dev", veth_r)
        for ns, dev in ((snd, veth_s), (rcv, veth_r)):
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "-n", ns, "link", "set", dev, "up")
        r = sh("ip", "netns", "exec", rcv, "nft", "add", "table", "inet", "kvloss", check_rc=False)
        if r.returncode != 0:
            print("SKIP: nftables is not usable here: %s" % r.stderr.strip(), flush=True)
            return SKIP
        sh("ip", "netns", "exec", rcv, "nft", "add", "chain", "inet", "kvloss", "input",
           "{ type filter hook input priority 0 ; }")
        port = 40000
        installed = []

        def during(send, port_):
            # Kernel loss once the stream is in its steady state.
            line = send.wait_line(lambda l: l.startswith("progress") and
                                  int(l.split("datagrams")[1].split()[0]) >= CLEAN_START, 20)
            if line:
                sh("ip", "netns", "exec", rcv, "nft", "add", "rule", "inet", "kvloss", "input", "udp", "dport",
                   "{ %d, %d, %d }" % (port_, port_ + 2, port_ + 3), "numgen", "random", "mod", "100", "<", "5",
                   "drop")
                installed.append(line)

        run = stream(args, ["--testsrc", "1280x720@30", "--fec-ratio", "30"], ["--nack", "1"], seconds=9,
                     ip=ip_r, port=port, recv_prefix=("ip", "netns", "exec", rcv),
                     send_prefix=("ip", "netns", "exec", snd), during=during, workdir=tmp)
        check(bool(installed), "the loss rule went in after the sender's store filled")
        r = sh("ip", "netns", "exec", rcv, "nft", "list", "chain", "inet", "kvloss", "input")
        print(r.stdout.strip(), flush=True)
        loss = run.totals.get("loss_before_fec", {}).get("video", 0)
        check(loss > 0 or run.totals.get("fec_rebuilt_video", 0) > 0, "the kernel dropped datagrams")
        # The kernel rule drops resent packets as well, and a request is sent
        # once: a resent packet lost on top of a loss FEC could not repair
        # leaves its units damaged (as in the burst case).
        check_lossy(run, need_rebuilt=True, need_nack=True, min_intact=0.99)
    finally:
        sh("ip", "netns", "del", snd, check_rc=False)
        sh("ip", "netns", "del", rcv, check_rc=False)
    return 0


def make_x264_mp4(tmp, seconds=6):
    """An ordinary libx264 + AAC mp4 as a user would cast it: default x264
    settings (SEI in front of the first picture, B-frames), 30 fps; None
    without ffmpeg."""
    path = os.path.join(tmp, "x264.mp4")
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", str(seconds), "-ac", "2",
           "-c:v", "libx264", "-c:a", "aac", "-shortest", path]
    try:
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except (OSError, subprocess.CalledProcessError):
        return None
    return path


def case_x264file(args, tmp):
    """castsend --input of an x264 mp4 with B-frames: every unit arrives and
    is taken (the first unit, SEI first, is a key frame), and every picture is
    shown, the ones the decoder held for reordering at the stream's end too."""
    mp4 = make_x264_mp4(tmp)
    if not mp4:
        print("ffmpeg with libx264 is not available: skipped", flush=True)
        return SKIP
    run = stream(args, ["--input", mp4], ["--nack", "1"], seconds=0, workdir=tmp)
    check_common(run)
    check(len(run.manifest) == 180, "the sender sent the file's 180 units (%d)" % len(run.manifest))
    received = [(pts, length, crc) for pts, length, crc, _, _ in run.aus]
    check(received == run.manifest, "all %d access units arrived in order, byte-identical to the manifest"
          % len(run.manifest))
    check(bool(run.aus) and run.aus[0][4] == 1, "the first unit is a key frame")
    check(run.totals.get("decoded_pictures") == len(run.manifest),
          "every unit gave a picture (%s), %s of them drained at the end"
          % (run.totals.get("decoded_pictures"), run.totals.get("drained_pictures")))
    check(run.totals.get("drained_pictures", 0) > 0, "the decoder held pictures back until the stream ended")
    expected = run.sender.get("audio_frames", -1) * PCM_FRAME_BYTES
    check(run.totals.get("pcm_bytes") == expected, "PCM of every audio frame sent: %d bytes" % expected)


def case_audioloss(args, tmp):
    """2 % loss without parity: audio frames are lost for good, and the
    decoder's concealment fills each gap, so the PCM has no hole: 4096-byte
    blocks whose time stamps step one AAC frame (23 or 24 ms) at a time.
    Ten seconds make about 430 audio datagrams, so that some are lost
    whatever order the sender's seeded draws meet them in."""
    mp4 = make_x264_mp4(tmp, seconds=10)
    if not mp4:
        print("ffmpeg with libx264 is not available: skipped", flush=True)
        return SKIP
    run = stream(args, ["--input", mp4, "--loss", "2", "--fec-ratio", "0", "--seed", "5"], [], seconds=0,
                 workdir=tmp)
    check_common(run)
    t = run.totals
    lost = t.get("loss_after_fec", {}).get("audio", 0)
    check(lost > 0, "audio frames stayed lost (loss after FEC %.4f)" % lost)
    check(t.get("audio_concealed", 0) > 0, "%s lost frames were concealed" % t.get("audio_concealed"))
    blocks = run.audio_blocks
    check(all(b == PCM_FRAME_BYTES for _, b in blocks), "every PCM block holds 4096 bytes")
    steps = sorted(set(b[0] - a[0] for a, b in zip(blocks, blocks[1:])))
    check(bool(blocks) and set(steps) <= {23, 24}, "time stamps step one frame at a time (steps %s)" % steps)
    got, concealed = t.get("audio_frames", -1), t.get("audio_concealed", -1)
    check(len(blocks) == got + concealed,
          "one PCM block for each of the %d frames received and the %d concealed (%d blocks)"
          % (got, concealed, len(blocks)))
    # Lost frames at the very start or end leave no gap to see, and at the end
    # of the stream the link may still hold the rest of an FEC group behind a
    # hole: the count is only checked to cover nearly everything sent.
    sent = run.sender.get("audio_frames", -1)
    first, last = (blocks[0][0], blocks[-1][0]) if blocks else (-1, -1)
    check(len(blocks) >= 0.9 * sent, "%d PCM blocks for %d frames sent (time stamps %d..%d)"
          % (len(blocks), sent, first, last))
    check(t.get("pcm_bytes") == len(blocks) * PCM_FRAME_BYTES, "the totals count the same PCM")


CASES = {"clean": case_clean, "loss": case_loss, "burst": case_burst, "resent": case_resent, "join": case_join,
         "flood": case_flood, "requests": case_requests, "forward": case_forward, "netns": case_netns,
         "x264file": case_x264file, "audioloss": case_audioloss}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--castsend", required=True)
    ap.add_argument("--kvrecv", required=True)
    args = ap.parse_args()
    import tempfile
    with tempfile.TemporaryDirectory(prefix="kv-e2e-") as tmp:
        try:
            rc = CASES[args.case](args, tmp) or 0
        except Failure as e:
            print("e2e %s failed: %s" % (args.case, e), flush=True)
            return 1
    if rc == 0:
        print("e2e %s passed" % args.case, flush=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
