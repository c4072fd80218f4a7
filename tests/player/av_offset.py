#!/usr/bin/env python3
"""Not a test: the audio/video offset of castreceiver's player, measured
inside the receiver and printed for the record.

  scripts/netns-run --addr 10.201.0.1 -- \\
      python3 tests/player/av_offset.py --castreceiver BIN [--runs N] [--workdir DIR]

A clip made with the ffmpeg command (640 x 360 H.264 at 30 frames a second
on a dark background, one white frame every 2 s from 1 s on; AAC with a
100 ms 1 kHz beep starting on the same instants; 24 s, so 12 flashes) is
served over HTTP and pushed with SetAVTransportURI, as player_e2e.py does,
under Xvfb with SDL's disk audio driver. The receiver runs with
KV_PLAYER_AV_PROBE naming a file, where the player notes when each flash
picture has been presented (SDL_RenderPresent returned) and when each
beep's first loud sample is due at the device (the audio callback's time
plus the device latency the audio clock counts). The offset of a flash is
its time minus the time of the beep nearest to it: positive when the
picture comes after the sound.

The media times the player noted for both (the picture's pts, the sample's
pts) are printed too: they show that the clip itself is in step.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import player_e2e as pe  # noqa: E402

from player_e2e import Failure  # noqa: E402

SECONDS = 24


def make_clip(path):
    video = ("color=c=0x202020:s=640x360:r=30,format=yuv420p,"
             "drawbox=c=white:t=fill:enable='eq(mod(n\\,60)\\,30)'")
    audio = (f"aevalsrc='if(lt(mod(t+1\\,2)\\,0.1)\\,0.5*sin(2*PI*1000*t)\\,0)|"
             f"if(lt(mod(t+1\\,2)\\,0.1)\\,0.5*sin(2*PI*1000*t)\\,0)':s={pe.RATE}")
    pe.ffmpeg(["-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio, "-t", str(SECONDS),
               "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p",
               "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", path])


def read_events(path, skip):
    """(kind, seconds, pts) of the probe lines after the first `skip`."""
    events = []
    with open(path) as f:
        lines = f.read().splitlines()
    for line in lines[skip:]:
        kind, us, pts = line.split()
        events.append((kind, int(us) / 1e6, float(pts)))
    return events, len(lines)


def pair(events):
    flashes = [e for e in events if e[0] == "flash"]
    beeps = [e for e in events if e[0] == "beep"]
    out = []
    for _, t, pts in flashes:
        if not beeps:
            break
        near = min(beeps, key=lambda b: abs(b[1] - t))
        if abs(near[1] - t) < 0.5:
            out.append((pts, near[2], (t - near[1]) * 1000))
    return out, len(flashes), len(beeps)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--castreceiver", required=True)
    p.add_argument("--runs", type=int, default=2)
    p.add_argument("--screen", default="1920x1080", help="the Xvfb screen, WxH (the player is full screen)")
    p.add_argument("--workdir")
    args = p.parse_args()
    for tool in ("Xvfb", "xwd", "ffmpeg"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed", flush=True)
            return 77
    keep = args.workdir is not None
    if not keep:
        args.workdir = tempfile.mkdtemp(prefix="player-av-")
    os.makedirs(args.workdir, exist_ok=True)
    pe.media(args, "flashbeep.mp4", make_clip)
    probe = os.path.join(args.workdir, "probe.txt")
    open(probe, "w").close()
    screen = tuple(int(v) for v in args.screen.split("x"))
    rig = pe.Rig(args, {"KV_PLAYER_AV_PROBE": probe}, screen)
    print(f"screen {args.screen}, renderer {os.environ.get('SDL_RENDER_DRIVER', 'SDL default')}, "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    every = []
    try:
        cp = rig.cp
        seen = 0
        for run in range(1, args.runs + 1):
            cp.push(rig.server.url("flashbeep.mp4"))
            cp.wait_state("PLAYING", 20)
            cp.wait_state("STOPPED", SECONDS + 20)
            time.sleep(0.5)
            events, seen = read_events(probe, seen)
            pairs, nflash, nbeep = pair(events)
            drops = [e for e in events if e[0].endswith("-drop")]
            lost = [f"{e[0]} {e[2]:.3f}" for e in drops if abs((e[2] - 1) % 2) < 0.01]
            print(f"run {run}: {nflash} flashes, {nbeep} beeps noted; {len(drops)} pictures dropped"
                  + (f", flashes among them: {', '.join(lost)}" if lost else ""), flush=True)
            for vpts, apts, ms in pairs:
                print(f"  flash at pts {vpts:7.3f}, beep at pts {apts:7.3f}: offset {ms:+6.1f} ms", flush=True)
            offs = [ms for _, _, ms in pairs]
            if offs:
                print(f"run {run}: median {statistics.median(offs):+.1f} ms, min {min(offs):+.1f}, "
                      f"max {max(offs):+.1f} over {len(offs)} flashes", flush=True)
            every += offs
        if every:
            print(f"figure: A/V offset (picture presented minus sound due at the device) over {len(every)} "
                  f"flashes in {args.runs} runs: median {statistics.median(every):+.1f} ms, "
                  f"min {min(every):+.1f} ms, max {max(every):+.1f} ms", flush=True)
    except Failure as e:
        print("FAILED:", e, f"(files in {args.workdir})", flush=True)
        return 1
    finally:
        rig.close()
    if not keep:
        shutil.rmtree(args.workdir, ignore_errors=True)
    return 0 if every else 1


if __name__ == "__main__":
    sys.exit(main())
