#!/usr/bin/env python3
"""Figures of the receiver application: idle CPU and resident memory, with
windows and headless, and while mirroring; the time from a picture leaving
the decoder to SDL_RenderPresent, as the receiver prints it at exit.

Not a test: it prints figures and checks nothing but that the runs worked.
Run it inside a network namespace of its own (the renderer multicasts):

  scripts/netns-run --addr 10.201.0.1 -- python3 tests/app/figures.py \
      --castreceiver build/bin/castreceiver --castsend build/bin/castsend

Each phase reports the receiver's CPU (user + system, percent of one core)
over a sampling window and its resident memory (VmRSS) at the window's end.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_e2e import ADDR, receiver_env  # noqa: E402
from desktop import Failure, Receiver, Xvfb, check  # noqa: E402
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command name: state is field 0, utime 11, stime 12.
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def sample(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(pid), time.monotonic()
    return 100.0 * (c1 - c0) / (t1 - t0), rss_mb(pid)


def start(args, workdir, display, extra_args=()):
    env = receiver_env(display)
    run_dir = os.path.join(workdir, "run")
    os.makedirs(run_dir, exist_ok=True)
    rx = Receiver([args.castreceiver, "--ip", ADDR, "--runtime-dir", run_dir] + list(extra_args), env, workdir)
    try:
        rx.wait_for("ready")
    except Failure:
        rx.stop()
        raise
    return rx


def idle(args, workdir, display, label, extra_args=()):
    rx = start(args, workdir, display, extra_args)
    try:
        time.sleep(args.settle)
        cpu, rss = sample(rx.proc.pid, args.seconds)
        print(f"{label}: idle cpu {cpu:.2f} % of a core, rss {rss:.1f} MB", flush=True)
    finally:
        check(rx.stop() == 0, f"{label}: receiver stopped cleanly")


def make_clip(path, size, seconds):
    # A moving test picture and a tone, encoded before the run so that the
    # sender only reads a file while the receiver is measured. Sizes above
    # what castsend's live source takes (tall phone screens) work this way too.
    os.makedirs(os.path.dirname(path), exist_ok=True)
    w, h = size.split("x")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={w}x{h}:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "veryfast", "-g", "60", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-b:a", "128k", "-ac", "2", path], check=True, timeout=600)


def mirroring(args, workdir, display, size):
    clip = os.path.join(workdir, "clip.mp4")
    make_clip(clip, size, args.settle + args.seconds + 5)
    rx = start(args, workdir, display, ["--show-mirror"])
    try:
        desc = rx.item("description")
        token = rx.item("pairing").split("token=", 1)[1].split("&", 1)[0]
        send = subprocess.Popen([args.castsend, "--renderer", desc, "--token", token, "--input", clip],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(args.settle)
        cpu, rss = sample(rx.proc.pid, args.seconds)
        out, err = send.communicate(timeout=args.seconds + 120)
        check(send.returncode == 0, f"castsend streamed {size}: {err.strip()[-300:]}")
        print(f"mirroring {size}@30: cpu {cpu:.1f} % of a core, rss {rss:.1f} MB", flush=True)
    finally:
        check(rx.stop() == 0, f"mirroring {size}: receiver stopped cleanly")
    print(f"mirroring {size}@30: decoded {rx.item('decoded-pictures')}, "
          f"decoder to present ms: {rx.item('present-delay-ms')}", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--castreceiver", required=True)
    p.add_argument("--castsend", required=True)
    p.add_argument("--seconds", type=float, default=30, help="sampling window of each phase")
    p.add_argument("--settle", type=float, default=5, help="wait before sampling")
    p.add_argument("--sizes", default="1920x1080,1080x2340")
    p.add_argument("--phases", default="idle,mirror", help="idle, mirror or both")
    args = p.parse_args()
    workdir = tempfile.mkdtemp(prefix="kv-app-figures-")
    x = Xvfb(1920, 1080)
    try:
        phases = args.phases.split(",")
        if "idle" in phases:
            idle(args, os.path.join(workdir, "idle"), x.display, "windows")
            idle(args, os.path.join(workdir, "headless"), None, "headless", ["--headless"])
        if "mirror" in phases:
            for size in args.sizes.split(","):
                mirroring(args, os.path.join(workdir, size), x.display, size)
    except Failure as e:
        print(f"FAILED: {e} (outputs kept in {workdir})", file=sys.stderr)
        x.stop()
        return 1
    x.stop()
    shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
