#!/usr/bin/env python3
"""Glass-to-glass latency and lip sync of the UDP mirror, measured from
outside the receiver: castsend, paired as a phone, casts its generated
picture (with the index strip along its top) to castreceiver on a private
Xvfb screen, and screenprobe reads the screen every couple of milliseconds.

Not a test: it prints figures and checks nothing but that the runs worked.
Run it inside a network namespace of its own (the renderer multicasts):

  scripts/netns-run --addr 10.201.0.1 -- python3 tests/app/latency_figures.py \\
      --castreceiver build/bin/castreceiver --castsend build/bin/castsend \\
      --screenprobe build/bin/screenprobe [--seconds 30] [--buffer 300] [--nack 0|1] \\
      [--loss PCT] [--jitter-ms J] [--seed N] [--stress N] [--period-ms 2] \\
      [--audio dummy|pulse|disk] [--av [--mark-period 5]] [--screenshot PNG] [--keep]

Latency: a picture's time is castsend's CLOCK_MONOTONIC stamp just before
its first datagram left (the manifest's last column), and the first time
the probe read its index on the screen (both processes share the clock;
namespaces do too). Printed: pictures sent, pictures seen (% of sent),
glass-to-glass median / p95 / max, the p95 and the largest gap between
consecutive pictures on the screen, indexes seen out of order, and the
receiver's own lines at exit.

--av adds lip sync: castsend flashes the strip's flash area and beeps
instead of its tone at every --mark-period seconds of media time. The
receiver plays into a PulseAudio server of the script's own with a null
sink (it consumes sound in real time on the system clock); parec records the
sink's monitor and the script notes when each block of PCM arrived, which
times every sample to within a block (about 5 ms; checked with pacat
writing beeps in real time into a running stream: heard 8 ms after they
were written, pacat's own buffer). A beep's onset in that
PCM is paired with the flash the probe saw for the same mark: offset =
audio - video (positive: the sound comes late). Printed: the first and last
marks, the gaps in the sound (stretches the player had nothing to play; a
player that plays on where it stopped stays late by them) and the capture's
block size and pace. --audio disk uses SDL's disk driver instead (the file
watched every ~2 ms): it writes a buffer, then sleeps a whole number of
milliseconds, so it consumes sound 1 to 2 % slower than real time (measured
here), and the offset grows by 10 to 20 ms per second of cast; only its
first marks mean anything. Without --av the sound goes to SDL's dummy
driver unless --audio says otherwise (the receiver may pace its pictures
differently when a real sound device plays).

The receiver gets its settings from a file: [Config] BufferTime= (the text of
--buffer, as it is) and FecEnableNack= (with --nack). --stress N runs
`stress-ng --cpu N` beside the receiver for the whole cast.
"""
import argparse
import array
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_e2e import ADDR, receiver_env  # noqa: E402
from desktop import Failure, Receiver, Xvfb, check  # noqa: E402

SOURCE = (1280, 720)
FPS = 30
RATE = 44100
FRAME_BYTES = 4  # stereo s16le
BEEP_LEVEL = 16000  # the beep peaks near 24000, the tone near 8000


def pct(values, p):
    """The p-th percentile (nearest rank) of a non-empty list."""
    s = sorted(values)
    return s[min(len(s) - 1, max(0, math.ceil(p / 100.0 * len(s)) - 1))]


def read_manifest(path):
    """Picture index -> CLOCK_MONOTONIC ms of its first datagram."""
    sent = {}
    with open(path) as f:
        for line in f:
            w = line.split()
            if len(w) >= 5 and w[0] == "au":
                pts = int(w[1])
                # castsend stamps picture n with floor(n * 1000 / fps) ms.
                sent[(pts * FPS + 999) // 1000] = int(w[4]) / 1000.0
    return sent


def read_probe(path):
    frames, flashes, summary, head = [], [], "", ""
    with open(path) as f:
        for line in f:
            w = line.split()
            if w[:1] == ["frame"] and len(w) == 3:
                frames.append((int(w[1]), float(w[2])))
            elif w[:1] == ["flash"] and len(w) == 2:
                flashes.append(float(w[1]))
            elif line.startswith("probe grabs"):
                summary = line.strip()
            elif line.startswith("probe screen"):
                head = line.strip()
    return frames, flashes, head, summary


class FileWatch:
    """Polls a file's size every `period` s: a list of (t_ms, size), one entry
    per size seen, with the time of the poll that first saw it and of the
    poll before (the write happened between the two)."""

    def __init__(self, path, period=0.002):
        self.path, self.period = path, period
        self.pcm_path = path
        self.log = []  # (t_before_ms, t_seen_ms, size)
        self.polls = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        last, prev_t = -1, None
        while not self._stop.is_set():
            try:
                size = os.stat(self.path).st_size
            except OSError:
                size = -1
            t = time.monotonic() * 1000.0
            self.polls += 1
            if size != last and size >= 0:
                self.log.append((prev_t if prev_t is not None else t, t, size))
                last = size
            prev_t = t
            time.sleep(self.period)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)

    def time_of_byte(self, offset):
        """When the byte at `offset` was written, as (t_ms, uncertainty_ms):
        the poll that first saw it, moved back by the bytes written after it
        in the same write at the PCM rate, so that the time is when a player
        fed by these writes would sound it."""
        for i, (t_before, t_seen, size) in enumerate(self.log):
            if size > offset:
                start = self.log[i - 1][2] if i > 0 else 0
                start = max(start, 0)
                # The write began at `start`; its first byte plays at the
                # write, the others after it at the PCM rate.
                t_write = (t_before + t_seen) / 2.0
                return t_write + (offset - start) / (RATE * FRAME_BYTES) * 1000.0, (t_seen - t_before) / 2.0
        return None, None

    def describe(self):
        log = self.log
        steps = [b[2] - a[2] for a, b in zip(log, log[1:]) if b[2] > a[2]]
        if not steps or len(log) < 3:
            return "disk audio driver: nothing written"
        common = statistics.median(steps)
        span_ms = log[-1][1] - log[1][1]
        rate = (log[-1][2] - log[1][2]) / FRAME_BYTES / (span_ms / 1000.0) if span_ms > 0 else float("nan")
        polls = [b[1] - a[1] for a, b in zip(log, log[1:])]
        return (f"disk audio driver: {len(steps)} writes, typically {int(common)} bytes "
                f"({common / FRAME_BYTES / RATE * 1000:.1f} ms of sound, its write granularity), largest {max(steps)}; "
                f"time between writes p95 {pct(polls, 95):.1f} ms; pace {rate:.0f} frames/s against {RATE} "
                f"({(rate / RATE - 1) * 1e6:+.0f} ppm: the sound falls behind or runs ahead by that much); "
                f"{log[-1][2] / FRAME_BYTES / RATE:.1f} s of PCM; file polled {self.polls} times")


class PulseCapture:
    """A PulseAudio server of our own with a null sink, which plays in real
    time on the system's clock, and parec recording its monitor: a list of
    (t_ms, total_bytes) as each block of PCM arrives, and the PCM in a file.
    The receiver plays into it through SDL's pulseaudio driver."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "pulse")
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        self.socket = os.path.join(self.dir, "native")
        self.server = "unix:" + self.socket
        self.pcm_path = os.path.join(workdir, "sound.raw")
        self.log = []  # (t_ms, total bytes)
        self.env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir, PULSE_SERVER=self.server)
        self.env.pop("LD_PRELOAD", None)
        self.daemon = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
             "--disable-shm=yes", "--log-target=file:" + os.path.join(self.dir, "pulse.log"),
             "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1",
             "-L", "module-null-sink sink_name=probe format=s16le rate=44100 channels=2"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while subprocess.run(["pactl", "--server", self.server, "info"], env=self.env, capture_output=True,
                             timeout=10).returncode != 0:
            if time.monotonic() > deadline or self.daemon.poll() is not None:
                self.stop()
                raise Failure("pulseaudio did not start: " + open(os.path.join(self.dir, "pulse.log")).read()[-500:])
            time.sleep(0.2)
        self.parec = subprocess.Popen(["parec", "--server", self.server, "-d", "probe.monitor", "--raw",
                                       "--format=s16le", "--rate=44100", "--channels=2", "--latency-msec=5"],
                                      env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def receiver_env(self):
        return {"SDL_AUDIODRIVER": "pulseaudio", "PULSE_SERVER": self.server, "PULSE_SINK": "probe"}

    def _run(self):
        total = 0
        with open(self.pcm_path, "wb") as out:
            while True:
                chunk = os.read(self.parec.stdout.fileno(), 1 << 16)
                t = time.monotonic() * 1000.0
                if not chunk:
                    return
                out.write(chunk)
                total += len(chunk)
                self.log.append((t, total))

    def sink_latency(self):
        text = subprocess.run(["pactl", "--server", self.server, "list", "sinks"], env=self.env, capture_output=True,
                              text=True, timeout=10).stdout
        return " ".join(line.strip() for line in text.splitlines() if line.strip().startswith("Latency:"))

    def stop(self):
        for proc in (getattr(self, "parec", None), self.daemon):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
        if getattr(self, "_thread", None):
            self._thread.join(timeout=10)

    def time_of_byte(self, offset):
        """When the byte at `offset` was played: the monitor hands over what
        the sink played up to the moment of the read, so the byte is as far
        before the read as the bytes after it in the same block last."""
        prev = 0
        for t, total in self.log:
            if total > offset:
                return t - (total - offset) / (RATE * FRAME_BYTES) * 1000.0, (total - prev) / (RATE * FRAME_BYTES) * 1000.0
            prev = total
        return None, None

    def describe(self):
        steps = [b[1] - a[1] for a, b in zip(self.log, self.log[1:])]
        gaps = [b[0] - a[0] for a, b in zip(self.log, self.log[1:])]
        if not steps:
            return "pulseaudio null sink: nothing recorded"
        span_ms = self.log[-1][0] - self.log[0][0]
        rate = (self.log[-1][1] - self.log[0][1]) / FRAME_BYTES / (span_ms / 1000.0) if span_ms > 0 else float("nan")
        return (f"pulseaudio null sink: {len(steps)} monitor blocks, typically {int(statistics.median(steps))} bytes "
                f"({statistics.median(steps) / FRAME_BYTES / RATE * 1000:.1f} ms), time between them p95 "
                f"{pct(gaps, 95):.1f} ms max {max(gaps):.1f} ms; pace {rate:.0f} frames/s against {RATE} "
                f"({(rate / RATE - 1) * 1e6:+.0f} ppm); {self.log[-1][1] / FRAME_BYTES / RATE:.1f} s of PCM")


def sound_gaps(left):
    """Silent stretches of 10 ms or more between the first and the last
    sound (the tone never rests, so each is a stretch the player had nothing
    to play): a list of (start_s, length_ms)."""
    step, quiet_level = 44, 300
    n = len(left)
    gaps, start, sounded = [], None, False
    for i in range(0, n, step):
        block = left[i:i + step]
        quiet = max(block) < quiet_level and min(block) > -quiet_level
        if quiet and start is None and sounded:
            start = i
        elif not quiet:
            if start is not None and i - start >= RATE // 100:
                gaps.append((start / RATE, (i - start) * 1000.0 / RATE))
            start, sounded = None, True
    return gaps


def beep_onsets(path):
    """Byte offsets of the beeps' first loud samples in the PCM file (left
    channel), at least half a second apart; and the gaps in the sound."""
    pcm = array.array("h")
    with open(path, "rb") as f:
        data = f.read()
    n = len(data) // FRAME_BYTES
    pcm.frombytes(data[:n * FRAME_BYTES])
    if sys.byteorder != "little":
        pcm.byteswap()
    left = pcm[0::2]
    onsets, last = [], -RATE
    block = 441
    for b in range(0, n, block):
        chunk = left[b:b + block]
        if max(chunk) <= BEEP_LEVEL and min(chunk) >= -BEEP_LEVEL:
            continue
        for i in range(b, min(n, b + block)):
            v = left[i]
            if v > BEEP_LEVEL or v < -BEEP_LEVEL:
                if i - last > RATE // 2:
                    onsets.append(i * FRAME_BYTES)
                last = i
    return onsets, sound_gaps(left)


def summarize_latency(args, sent, frames):
    seen = {}
    out_of_order, highest = 0, -1
    for index, t in frames:
        if index < highest:
            out_of_order += 1
        highest = max(highest, index)
        seen.setdefault(index, t)
    g2g = [seen[i] - sent[i] for i in seen if i in sent]
    shown_times = [t for _, t in frames]
    gaps = [b - a for a, b in zip(shown_times, shown_times[1:])]
    print(f"pictures sent {len(sent)}, seen on screen {len(g2g)} ({100.0 * len(g2g) / max(1, len(sent)):.1f} %)",
          flush=True)
    if g2g:
        print(f"glass-to-glass ms: median {statistics.median(g2g):.1f} p95 {pct(g2g, 95):.1f} "
              f"max {max(g2g):.1f} min {min(g2g):.1f}", flush=True)
        # How it moves along the cast: a median per 10 s of media time.
        windows = {}
        for i in seen:
            if i in sent:
                windows.setdefault(i // (10 * FPS), []).append(seen[i] - sent[i])
        print("glass-to-glass median per 10 s of media: " +
              " ".join(f"{statistics.median(v):.0f}" for _, v in sorted(windows.items())), flush=True)
    if gaps:
        print(f"gap between pictures on screen ms: median {statistics.median(gaps):.1f} p95 {pct(gaps, 95):.1f} "
              f"max {max(gaps):.1f}", flush=True)
    print(f"indexes seen out of order: {out_of_order}", flush=True)
    foreign = [i for i in seen if i not in sent]
    if foreign:
        print(f"indexes read that were never sent: {len(foreign)} (e.g. {sorted(foreign)[:5]})", flush=True)


def summarize_av(args, frames, flashes, capture, sink_latency):
    onsets, gaps = beep_onsets(capture.pcm_path)
    # Video marks: the flash times, with the index shown at that moment. A
    # mark flashes three pictures; when the receiver skipped the first of
    # them, the flash's time is moved back by the pictures it missed.
    per_mark = round(args.mark_period * FPS)
    by_time = {round(t, 3): i for i, t in frames}
    marks = {}
    for t in flashes:
        index = by_time.get(round(t, 3))
        if index is None:
            continue
        mark, late = divmod(index, per_mark)
        if late > per_mark // 2:
            mark, late = mark + 1, late - per_mark
        # Mark 0 is the stream's start: start-up decides it, and its beep
        # begins before the first sound sent (see castsend's encoder delay).
        if mark > 0:
            marks.setdefault(mark, (t - late * 1000.0 / FPS, late))
    audio = []
    for off in onsets:
        t, unc = capture.time_of_byte(off)
        if t is not None:
            audio.append((t, unc, off))
    pairs = []
    period_ms = args.mark_period * 1000.0
    for mark, (t_video, late) in sorted(marks.items()):
        near = [a for a in audio if abs(a[0] - t_video) < period_ms / 2]
        if near:
            a = min(near, key=lambda a: abs(a[0] - t_video))
            pairs.append((mark, t_video, a[0], a[0] - t_video, a[1], late))
    sent_marks = max(1, math.ceil(args.seconds / args.mark_period))
    missing = sorted(set(range(1, sent_marks)) - set(marks))
    print(f"A/V marks after the start (the one at 0 s is left out): {sent_marks - 1} sent, {len(marks)} flashes seen, {len(onsets)} beeps heard, {len(pairs)} paired "
          f"(every {args.mark_period:g} s of media time)" +
          (f"; no flash seen at {', '.join(f'{m * args.mark_period:g} s' for m in missing)}" if missing else ""),
          flush=True)
    show = pairs if len(pairs) <= 2 * args.av_show else pairs[:args.av_show] + pairs[-args.av_show:]
    for mark, tv, ta, off, unc, late in show:
        note = f", first flash picture shown was its {late + 1}." if late else ""
        print(f"  mark at media {mark * args.mark_period:g} s: flash {tv:.1f} beep {ta:.1f} "
              f"offset audio - video {off:+.1f} ms (sound timed to +-{unc:.1f} ms{note})", flush=True)
    if pairs:
        first = [p[3] for p in pairs[:args.av_show]]
        last = [p[3] for p in pairs[-args.av_show:]]
        print(f"A/V offset ms: first {len(first)} marks median {statistics.median(first):+.1f}, "
              f"last {len(last)} marks median {statistics.median(last):+.1f}, "
              f"all min {min(p[3] for p in pairs):+.1f} max {max(p[3] for p in pairs):+.1f}", flush=True)
    # A player that ran dry and plays on where it stopped stays late by the
    # silence it made.
    print(f"gaps in the sound (the player had nothing to play): {len(gaps)}, "
          f"{sum(g[1] for g in gaps):.0f} ms in all" +
          (", first at " + ", ".join(f"{t:.2f} s ({ms:.0f} ms)" for t, ms in gaps[:6]) if gaps else ""), flush=True)
    # What the capture's timing allows.
    print(capture.describe(), flush=True)
    if sink_latency:
        print(f"pulseaudio sink while casting: {sink_latency}", flush=True)


def run(args, workdir, x):
    ini = os.path.join(workdir, "castreceiver.ini")
    with open(ini, "w") as f:
        f.write("[Config]\n")
        f.write(f"BufferTime={args.buffer}\n")
        if args.nack is not None:
            f.write(f"FecEnableNack={args.nack}\n")
    audio_path = os.path.join(workdir, "sound.raw")
    capture = pulse = None
    extra_env = None
    if args.audio == "disk":
        extra_env = {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": audio_path}
    elif args.audio == "pulse":
        capture = pulse = PulseCapture(workdir)
        extra_env = pulse.receiver_env()
    run_dir = os.path.join(workdir, "run")
    os.makedirs(run_dir, exist_ok=True)
    rx = stress = probe = None
    sink_latency = ""
    status = None
    try:
        rx = Receiver([args.castreceiver, "--ip", ADDR, "--runtime-dir", run_dir, "--config", ini, "--show-mirror"],
                      receiver_env(x.display, extra_env), workdir)
        rx.wait_for("ready")
        desc = rx.item("description")
        token = rx.item("pairing").split("token=", 1)[1].split("&", 1)[0]
        lines_before = len(rx.lines())
        if args.stress:
            stress = subprocess.Popen(["stress-ng", "--cpu", str(args.stress), "--timeout",
                                       str(int(args.seconds + 60))], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        if args.audio == "disk":
            capture = FileWatch(audio_path)
        probe_out = os.path.join(workdir, "probe.txt")
        probe = subprocess.Popen([args.screenprobe, "--display", x.display, "--source", f"{SOURCE[0]}x{SOURCE[1]}",
                                  "--period-ms", str(args.period_ms), "--seconds", str(args.seconds + 60)],
                                 stdout=open(probe_out, "w"), stderr=subprocess.PIPE, text=True)
        manifest = os.path.join(workdir, "manifest.txt")
        send_cmd = [args.castsend, "--renderer", desc, "--token", token, "--testsrc", f"{SOURCE[0]}x{SOURCE[1]}@{FPS}",
                    "--seconds", str(args.seconds), "--manifest", manifest, "--seed", str(args.seed)]
        if args.loss:
            send_cmd += ["--loss", str(args.loss)]
        if args.jitter_ms:
            send_cmd += ["--jitter-ms", str(args.jitter_ms)]
        if args.av:
            send_cmd += ["--av-marks", f"{args.mark_period:g}"]
        send = subprocess.Popen(send_cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(min(5.0, args.seconds / 2))
        if args.screenshot:
            x.screenshot(args.screenshot)
        if pulse:
            sink_latency = pulse.sink_latency()
        out, err = send.communicate(timeout=args.seconds + 120)
        check(send.returncode == 0, f"castsend cast {args.seconds:g} s: {err.strip()[-300:]}")
        # The last pictures leave the jitter buffer and reach the screen.
        time.sleep(2.0 + (float(args.buffer) / 1000.0 if args.buffer.replace(".", "").isdigit() else 1.0))
        probe.terminate()
        _, perr = probe.communicate(timeout=30)
        check(probe.returncode == 0, f"screenprobe ran: {perr.strip()[-300:]}")
    finally:
        if stress and stress.poll() is None:
            stress.terminate()
            stress.wait(timeout=30)
        if probe and probe.poll() is None:
            probe.kill()
            probe.wait()
        if rx:
            status = rx.stop()
        if capture:
            capture.stop()
    check(status == 0, "castreceiver stopped cleanly")

    sent = read_manifest(manifest)
    frames, flashes, head, summary = read_probe(probe_out)
    print(f"run: audio {args.audio}, buffer {args.buffer}, nack {args.nack if args.nack is not None else 'default'}, "
          f"loss {args.loss:g} %, jitter {args.jitter_ms} ms, seed {args.seed}, stress {args.stress}, "
          f"{args.seconds:g} s of {SOURCE[0]}x{SOURCE[1]}@{FPS}; load average now "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())} on {os.cpu_count()} cores", flush=True)
    print(head, flush=True)
    print(summary, flush=True)
    summarize_latency(args, sent, frames)
    if args.av:
        summarize_av(args, frames, flashes, capture, sink_latency)
    for line in out.splitlines():
        if line.startswith("{"):
            print("castsend:", line, flush=True)
    for line in rx.lines()[lines_before:]:
        print("castreceiver:", line, flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--castreceiver", required=True)
    p.add_argument("--castsend", required=True)
    p.add_argument("--screenprobe", required=True)
    p.add_argument("--seconds", type=float, default=30, help="media time cast")
    p.add_argument("--buffer", default="300", help="BufferTime= of the receiver's settings, passed as it is")
    p.add_argument("--nack", choices=("0", "1"), help="FecEnableNack= (default: the receiver's own)")
    p.add_argument("--loss", type=float, default=0, help="castsend --loss PCT")
    p.add_argument("--jitter-ms", type=int, default=0, help="castsend --jitter-ms J")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--stress", type=int, default=0, help="stress-ng --cpu N beside the receiver")
    p.add_argument("--period-ms", type=float, default=2, help="the probe's time between grabs")
    p.add_argument("--av", action="store_true", help="also the A/V offset (lip sync)")
    p.add_argument("--audio", choices=("dummy", "pulse", "disk"),
                   help="where the receiver's sound goes: SDL's dummy driver (default without --av), a PulseAudio "
                        "null sink recorded with parec (real-time pace; default with --av), or SDL's disk driver "
                        "(paced by sleeps, drifts)")
    p.add_argument("--mark-period", type=float, default=5, help="seconds of media time between A/V marks")
    p.add_argument("--av-show", type=int, default=5, help="marks printed at the start and at the end")
    p.add_argument("--screenshot", help="a PNG of the screen a few seconds into the cast")
    p.add_argument("--keep", action="store_true", help="keep the work folder (probe, manifest, PCM)")
    args = p.parse_args()
    if args.audio is None:
        args.audio = "pulse" if args.av else "dummy"
    if args.av and args.audio == "dummy":
        p.error("--av needs --audio pulse or disk")
    needed = (["stress-ng"] if args.stress else []) + (["pulseaudio", "parec", "pactl"]
                                                      if args.audio == "pulse" else [])
    missing = [n for n in needed if not shutil.which(n)]
    if missing:
        print(f"missing: {' '.join(missing)} (scripts/install-deps.sh --test)", file=sys.stderr)
        return 77
    workdir = tempfile.mkdtemp(prefix="kv-latency-")
    x = Xvfb(1920, 1080)
    try:
        run(args, workdir, x)
    except Failure as e:
        print(f"FAILED: {e} (outputs kept in {workdir})", file=sys.stderr)
        x.stop()
        return 1
    x.stop()
    if args.keep:
        print(f"outputs in {workdir}", flush=True)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
