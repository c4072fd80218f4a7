#!/usr/bin/env python3
"""castreceiver's media player as a controller meets it: the receiver runs
inside a private network namespace (scripts/netns-run) with its windows on a
private Xvfb screen and its sound going to SDL's disk audio driver; media made
with the ffmpeg command are served by a small HTTP server of this test; the
test drives the renderer with SOAP actions over HTTP, as a controller would.

  player_e2e.py CASE --castreceiver BIN [--workdir DIR]

Cases:
  play     an mp4 (H.264 + AAC): "PLAYING", the position grows, the known
           colour quadrants fill the screen, the tone reaches the disk
           driver; Pause stands the position, Play resumes; SetVolume 33
           reports "32" and lowers the sound; SetMute silences it and `Mute`
           follows; Seek 00:00:05 lands within a key-frame interval; the end
           of the media reports "STOPPED" and closes the window. Prints the
           start-up figures.
  refuse   a file: URL, an unreachable URL and a truncated mp4 each end with
           "STOPPED" and the receiver keeps running; a push while playing
           replaces the player; the next push plays.
  music    an mp3 shows the spectrum with the caption; a PNG stays on the
           screen until Stop.
  keys     keys in the player window: w walks video, waveform, spectrum and
           back; s steps a picture and leaves the player paused
           ("PAUSED_PLAYBACK", the position stands), p plays on; a switches
           between the two sound tracks of a clip (1 kHz, 2 kHz).
  streams  a clip with two video streams (red, blue) and two sound tracks
           (1 kHz, 2 kHz): v switches the picture and back, leaving the
           sound; c switches picture and sound together; v six times in a
           row ends on the first picture; a switch near the end still ends
           with the media.
  subtitles a clip with a bitmap (PGS) subtitle track written by this test:
           the rectangle appears over the picture, scaled with it, from 1 s
           and is gone after 3 s; t takes the second one off the screen, t
           again and a seek back show it again; c takes it off too while the
           lone video and sound stay.
  figures  not a test: start-up times over five pushes and the CPU of a
           1080p30 clip, printed.

Exit status 0 when the case passed, 1 when it failed, 77 when a needed
program is missing.
"""
import argparse
import ctypes
import html
import http.server
import os
import re
import struct
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
import app_e2e as app  # noqa: E402  (Xvfb, screenshots, the receiver process)

from app_e2e import check, Failure  # noqa: E402

ADDR = app.ADDR
RATE = 44100


# ---- Media -----------------------------------------------------------------

def ffmpeg(args):
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + args, check=True, timeout=180)


def make_mp4(path, seconds, faststart=True):
    """640 x 360 colour quadrants (red, green, blue, white), a key frame every
    second, and a 1 kHz tone at half scale."""
    graph = ("color=c=red:s=320x180:r=30[a];color=c=lime:s=320x180:r=30[b];"
             "color=c=blue:s=320x180:r=30[c];color=c=white:s=320x180:r=30[d];"
             "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack,format=yuv420p[v]")
    args = ["-filter_complex", graph, "-f", "lavfi", "-i", f"sine=frequency=1000:sample_rate={RATE}",
            "-map", "[v]", "-map", "0:a", "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast",
            "-g", "30", "-c:a", "aac", "-ac", "2", "-ar", str(RATE), "-b:a", "128k"]
    if faststart:
        args += ["-movflags", "+faststart"]
    ffmpeg(args + [path])


def make_chapters(path, seconds, chapter_starts):
    """The colour quadrants with chapters starting at `chapter_starts` (s)."""
    plain = path + ".plain.mp4"
    make_mp4(plain, seconds)
    meta = path + ".meta"
    with open(meta, "w") as f:
        f.write(";FFMETADATA1\n")
        ends = list(chapter_starts[1:]) + [seconds]
        for n, (start, end) in enumerate(zip(chapter_starts, ends)):
            f.write(f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={start * 1000}\nEND={end * 1000}\ntitle=part {n + 1}\n")
    ffmpeg(["-i", plain, "-i", meta, "-map", "0", "-map_chapters", "1", "-c", "copy", "-movflags", "+faststart", path])


def make_two_tracks(path, seconds):
    """The colour quadrants with two sound tracks: 1 kHz, then 2 kHz."""
    ffmpeg(["-f", "lavfi", "-i", "color=c=red:s=320x180:r=30", "-f", "lavfi", "-i",
            f"sine=frequency=1000:sample_rate={RATE}", "-f", "lavfi", "-i", f"sine=frequency=2000:sample_rate={RATE}",
            "-map", "0:v", "-map", "1:a", "-map", "2:a", "-t", str(seconds), "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p", "-g", "30", "-c:a", "aac", "-ac", "2", "-ar", str(RATE),
            "-movflags", "+faststart", path])


def make_two_pictures(path, seconds):
    """Two video streams, red then blue, and two sound tracks, 1 kHz then
    2 kHz."""
    ffmpeg(["-f", "lavfi", "-i", "color=c=red:s=320x180:r=30", "-f", "lavfi", "-i", "color=c=blue:s=320x180:r=30",
            "-f", "lavfi", "-i", f"sine=frequency=1000:sample_rate={RATE}",
            "-f", "lavfi", "-i", f"sine=frequency=2000:sample_rate={RATE}",
            "-map", "0:v", "-map", "1:v", "-map", "2:a", "-map", "3:a", "-t", str(seconds),
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "30",
            "-c:a", "aac", "-ac", "2", "-ar", str(RATE), "-movflags", "+faststart", path])


# A PGS (.sup) file, the Blu-ray bitmap subtitles, is a run of segments, each
# with this header (big-endian), its payload following:
#
#   +------+--------+--------+------+--------+------------------+
#   | "PG" | PTS 32 | DTS 32 | type | size16 | payload (size)   |
#   +------+--------+--------+------+--------+------------------+
#            90 kHz   90 kHz   0x16 PCS presentation, 0x17 WDS window,
#                              0x14 PDS palette, 0x15 ODS object, 0x80 END
#
# A display set is PCS, WDS, [PDS, ODS,] END; one whose PCS places no object
# takes the subtitle off the screen. ffmpeg cannot make bitmap subtitles out
# of text, so the test writes them itself.
PGS_PCS, PGS_WDS, PGS_PDS, PGS_ODS, PGS_END = 0x16, 0x17, 0x14, 0x15, 0x80


def _pgs_segment(kind, seconds_, payload):
    return b"PG" + struct.pack(">IIBH", round(seconds_ * 90000), 0, kind, len(payload)) + payload


def _pgs_solid(width, height, colour):
    """Run-length lines of one palette colour: 00 | 11LLLLLL LLLLLLLL |
    colour (a run of 64..16383), then 00 00 ending each line."""
    return (b"\x00" + struct.pack(">H", 0xC000 | width) + bytes([colour]) + b"\x00\x00") * height


def write_pgs(path, plane, rect, colour_ycrcb, shows):
    """A rectangle (x, y, w, h inside a plane of size `plane`) in one colour
    (Y, Cr, Cb; opaque) on the screen over each (start s, end s) of `shows`."""
    (pw, ph), (x, y, w, h) = plane, rect
    assert 64 <= w <= 16383

    def presentation(number, objects):
        # Size, frame rate, composition number, state (0x80: epoch start),
        # palette update, palette id, object count; per object: id, window,
        # cropping, x, y.
        head = struct.pack(">HHBHBBBB", pw, ph, 0x10, number, 0x80 if objects else 0, 0, 0, objects)
        return head + (struct.pack(">HBBHH", 0, 0, 0, x, y) if objects else b"")

    window = struct.pack(">BBHHHH", 1, 0, x, y, w, h)
    # An empty display set at 0 s: the file's time starts at zero, so that
    # muxing keeps the times as written.
    out = _pgs_segment(PGS_PCS, 0, presentation(0, 0)) + _pgs_segment(PGS_WDS, 0, window) + \
        _pgs_segment(PGS_END, 0, b"")
    for n, (start, end) in enumerate(shows):
        palette = struct.pack(">BB", 0, 0) + bytes([1, *colour_ycrcb, 255])
        data = struct.pack(">HH", w, h) + _pgs_solid(w, h, 1)
        # Object id, version, sequence (0xC0: first and last), data length.
        obj = struct.pack(">HBB", 0, 0, 0xC0) + len(data).to_bytes(3, "big") + data
        out += (_pgs_segment(PGS_PCS, start, presentation(2 * n + 1, 1)) + _pgs_segment(PGS_WDS, start, window)
                + _pgs_segment(PGS_PDS, start, palette) + _pgs_segment(PGS_ODS, start, obj)
                + _pgs_segment(PGS_END, start, b""))
        out += (_pgs_segment(PGS_PCS, end, presentation(2 * n + 2, 0)) + _pgs_segment(PGS_WDS, end, window)
                + _pgs_segment(PGS_END, end, b""))
    with open(path, "wb") as f:
        f.write(out)


# The subtitle plane is the picture's size (640 x 360); on the 1920 x 1080
# screen both are three times as large: the rectangle covers (660, 720) to
# (1260, 900).
SUB_PLANE = (640, 360)
SUB_RECT = (220, 240, 200, 60)
SUB_SHOWS = [(1, 3), (5, 60)]
SUB_INSIDE = [(960, 810), (670, 730), (1250, 890)]
SUB_AROUND = [(960, 690), (960, 930), (630, 810), (1290, 810)]
BLUE = (0, 0, 255)


def make_subtitled(path, seconds):
    """A blue 640 x 360 picture, a 1 kHz tone and the white rectangle of
    SUB_RECT as a PGS track over SUB_SHOWS, in Matroska."""
    sup = path + ".sup"
    write_pgs(sup, SUB_PLANE, SUB_RECT, (235, 128, 128), SUB_SHOWS)
    ffmpeg(["-f", "lavfi", "-i", "color=c=blue:s=640x360:r=30", "-f", "lavfi", "-i",
            f"sine=frequency=1000:sample_rate={RATE}", "-i", sup, "-map", "0:v", "-map", "1:a", "-map", "2:s",
            "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "30",
            "-c:a", "aac", "-ac", "2", "-ar", str(RATE), "-c:s", "copy", path])


def make_mp3(path, seconds):
    ffmpeg(["-f", "lavfi", "-i", f"sine=frequency=1000:sample_rate={RATE}", "-t", str(seconds),
            "-c:a", "libmp3lame", "-b:a", "128k", path])


def make_png(path):
    """640 x 360: left half blue, right half yellow."""
    ffmpeg(["-f", "lavfi", "-i", "color=c=blue:s=320x360", "-f", "lavfi", "-i", "color=c=yellow:s=320x360",
            "-filter_complex", "[0][1]hstack", "-frames:v", "1", path])


# ---- The HTTP server of the media ------------------------------------------

class RangeHandler(http.server.SimpleHTTPRequestHandler):
    """Files of one directory, with single byte ranges (players seek)."""

    def log_message(self, *args):
        pass

    def send_head(self):
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            self.send_error(404)
            return None
        size = os.path.getsize(path)
        start, end = 0, size - 1
        m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        f = open(path, "rb")
        if m:
            start = int(m.group(1))
            end = int(m.group(2)) if m.group(2) else size - 1
            if start >= size:
                f.close()
                self.send_error(416)
                return None
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        else:
            self.send_response(200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        f.seek(start)
        self.remaining = end - start + 1
        return f

    def copyfile(self, source, outputfile):
        left = getattr(self, "remaining", None)
        while left is None or left > 0:
            chunk = source.read(65536 if left is None else min(65536, left))
            if not chunk:
                break
            try:
                outputfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                break
            if left is not None:
                left -= len(chunk)


class MediaServer:
    def __init__(self, directory):
        handler = lambda *a, **kw: RangeHandler(*a, directory=directory, **kw)  # noqa: E731
        self.httpd = http.server.ThreadingHTTPServer((ADDR, 0), handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return f"http://{ADDR}:{self.port}/{name}"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# ---- A controller ----------------------------------------------------------

SERVICES = {
    "AVT": "urn:schemas-upnp-org:service:AVTransport:1",
    "RCS": "urn:schemas-upnp-org:service:RenderingControl:1",
    "CMS": "urn:schemas-upnp-org:service:ConnectionManager:1",
}


class Controller:
    """SOAP actions against the renderer, as a DLNA controller sends them."""

    def __init__(self, description_url, token):
        text = app.fetch_text(description_url)
        self.control = {}
        for block in re.findall(r"<service>(.*?)</service>", text, re.S):
            stype = re.search(r"<serviceType>(.*?)</serviceType>", block).group(1).strip()
            curl = re.search(r"<controlURL>(.*?)</controlURL>", block).group(1).strip()
            self.control[stype] = urllib.parse.urljoin(description_url, curl)
        out = self.action("CMS", "SetAuthorization", [("Token", token), ("Enable", "1")])
        check(out is not None, "the controller is authorised with the pairing token")

    def action(self, service, name, args=()):
        stype = SERVICES[service]
        body = "".join(f"<{k}>{html.escape(str(v))}</{k}>" for k, v in args)
        envelope = ('<?xml version="1.0" encoding="utf-8"?>'
                    '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                    's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                    f'<u:{name} xmlns:u="{stype}">{body}</u:{name}></s:Body></s:Envelope>')
        req = urllib.request.Request(self.control[stype], data=envelope.encode(), method="POST", headers={
            "Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": f'"{stype}#{name}"'})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                text = r.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            raise Failure(f"{name} failed: HTTP {e.code} {e.read()[:300]!r}")
        return {k: html.unescape(v) for k, v in re.findall(r"<(\w+)>([^<]*)</\1>", text)}

    def push(self, url, meta=""):
        didl = meta or ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
                        'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/"><item>'
                        '<upnp:class>object.item.videoItem</upnp:class></item></DIDL-Lite>')
        return self.action("AVT", "SetAVTransportURI",
                           [("InstanceID", 0), ("CurrentURI", url), ("CurrentURIMetaData", didl)])

    def state(self):
        return self.action("AVT", "GetTransportInfo", [("InstanceID", 0)]).get("CurrentTransportState")

    def position(self):
        info = self.action("AVT", "GetPositionInfo", [("InstanceID", 0)])
        return seconds(info.get("RelTime", "")), info.get("TrackDuration")

    def wait_state(self, want, seconds_=30):
        deadline = time.monotonic() + seconds_
        last = None
        while time.monotonic() < deadline:
            last = self.state()
            if last == want:
                return True
            time.sleep(0.05)
        raise Failure(f"TransportState stayed {last!r}, wanted {want!r}")


def wait_until_position(cp, at_least, seconds_=30):
    deadline = time.monotonic() + seconds_
    while time.monotonic() < deadline:
        if cp.position()[0] >= at_least:
            return
        time.sleep(0.1)
    raise Failure(f"the position did not reach {at_least} s")


def seconds(text):
    m = re.match(r"(\d+):(\d\d):(\d\d)$", text or "")
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) if m else -1


# ---- Sound -----------------------------------------------------------------

def pcm(path, last_seconds=None):
    """The left channel of the player's 16-bit stereo output."""
    data = open(path, "rb").read() if os.path.exists(path) else b""
    if last_seconds is not None:
        data = data[-int(last_seconds * RATE) * 4:]
    data = data[:len(data) // 4 * 4]
    return [int.from_bytes(data[i:i + 2], "little", signed=True) for i in range(0, len(data), 4)]


def peak(samples):
    return max((abs(s) for s in samples), default=0)


def tone_hz(samples):
    """Frequency over the 10 ms windows that carry sound (gaps left out)."""
    crossings = windows = 0
    for i in range(0, len(samples) - 441, 441):
        w = samples[i:i + 442]
        if peak(w) < 1000:
            continue
        windows += 1
        crossings += sum(1 for a, b in zip(w, w[1:]) if (a < 0) != (b < 0))
    return crossings / 2 / max(windows * 0.01, 1e-9)


# ---- Screen ----------------------------------------------------------------

FULL = (0, 0, 1920, 1080)


def grab(display, points):
    """Colours at `points` of the screen, read straight from xwd's output
    (fast enough to time the first picture); None when xwd failed."""
    r = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True, timeout=30)
    if r.returncode != 0:
        return None
    d = r.stdout
    h = struct.unpack(">25I", d[:100])
    header, bpp, line, ncolors = h[0], h[11], h[12], h[19]
    red_mask, green_mask, blue_mask = h[14], h[15], h[16]
    byte_order = "<" if h[7] == 0 else ">"
    if bpp != 32:
        return None
    base = header + ncolors * 12

    def channel(v, mask):
        shift = (mask & -mask).bit_length() - 1
        return (v & mask) >> shift

    out = []
    for x, y in points:
        (v,) = struct.unpack(byte_order + "I", d[base + y * line + x * 4:base + y * line + x * 4 + 4])
        out.append((channel(v, red_mask), channel(v, green_mask), channel(v, blue_mask)))
    return out


def press_key(display, keysym):
    """One key press and release through the XTEST extension; the key goes
    to the window under the pointer (no window manager: focus follows it).
    False when libXtst is missing."""
    try:
        x11 = ctypes.CDLL("libX11.so.6")
        xtst = ctypes.CDLL("libXtst.so.6")
    except OSError:
        return False
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        return False
    code = x11.XKeysymToKeycode(dpy, x11.XStringToKeysym(keysym.encode()))
    xtst.XTestFakeMotionEvent(dpy, 0, 960, 540, 0)
    xtst.XTestFakeKeyEvent(dpy, code, 1, 0)
    xtst.XTestFakeKeyEvent(dpy, code, 0, 0)
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)
    return True


QUADRANT_POINTS = [(480, 270), (1440, 270), (480, 810), (1440, 810)]
QUADRANT_WANT = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]


def quadrants_now(display):
    got = grab(display, QUADRANT_POINTS)
    return got is not None and all(app.near(c, w) for c, w in zip(got, QUADRANT_WANT))


def shows_quadrants(shot):
    return all(app.near(c, app.WANT[n]) for n, c in app.quadrants_at(shot, FULL).items())


def wait_screen(x, workdir, name, pred, seconds_=30):
    path = os.path.join(workdir, name)
    deadline = time.monotonic() + seconds_
    while True:
        try:
            shot = x.screenshot(path)
        except subprocess.CalledProcessError:
            # xwd fails when a window goes away while it reads the screen.
            time.sleep(0.2)
            continue
        if pred(shot) or time.monotonic() > deadline:
            return shot
        time.sleep(0.3)


# ---- Set-up ----------------------------------------------------------------

class Rig:
    def __init__(self, args, extra_env=None, screen=(1920, 1080)):
        self.args = args
        self.player_raw = os.path.join(args.workdir, "player.raw")
        self.x = app.Xvfb(*screen)
        self.server = MediaServer(args.workdir)
        self.rx = app.start_receiver(args, self.x.display, args.workdir, {
            "SDL_AUDIODRIVER": "disk",
            "SDL_DISKAUDIOFILE": os.path.join(args.workdir, "mirror.raw"),
            "KV_PLAYER_AUDIO_DEVICE": self.player_raw,
            **(extra_env or {}),
        })
        self.rx.wait_for("ready")
        pairing = self.rx.item("pairing")
        token = urllib.parse.parse_qs(urllib.parse.urlparse(pairing).query)["token"][0]
        self.cp = Controller(self.rx.item("description"), token)

    def log(self):
        return open(self.rx.out_path, encoding="utf-8", errors="replace").read()

    def alive(self):
        check(self.rx.proc.poll() is None, "castreceiver is still running")

    def close(self):
        status = self.rx.stop()
        self.server.stop()
        self.x.stop()
        return status


def media(args, name, maker, *a, **kw):
    path = os.path.join(args.workdir, name)
    if not os.path.exists(path):
        maker(path, *a, **kw)
    return name


# ---- Cases -----------------------------------------------------------------

def play_case(args):
    media(args, "clip20.mp4", make_mp4, 20)
    rig = Rig(args)
    try:
        cp, x = rig.cp, rig.x
        t0 = time.monotonic()
        cp.push(rig.server.url("clip20.mp4"))
        t_pushed = time.monotonic() - t0
        # Both figures by polling: GetTransportInfo until PLAYING (a few ms a
        # call), then the screen through xwd (tens of ms a grab; the picture
        # comes after PLAYING, so nothing is missed while the state is polled).
        t_playing = t_picture = None
        grabs = 0
        deadline = t0 + 20
        while time.monotonic() < deadline and t_playing is None:
            if cp.state() == "PLAYING":
                t_playing = time.monotonic() - t0
        t_grabs = time.monotonic()
        while time.monotonic() < deadline and t_picture is None:
            grabs += 1
            if quadrants_now(x.display):
                t_picture = time.monotonic() - t0
        grab_ms = (time.monotonic() - t_grabs) / max(grabs, 1) * 1000
        check(t_playing is not None, "PLAYING after the push")
        check(t_picture is not None, "the picture appears")
        print(f"figure: SetAVTransportURI answered after {t_pushed * 1000:.0f} ms; PLAYING seen after "
              f"{t_playing * 1000:.0f} ms; first picture on the screen seen after {t_picture * 1000:.0f} ms",
              flush=True)

        p1, duration = cp.position()
        time.sleep(1.5)
        p2, _ = cp.position()
        check(p2 > p1 >= 0, f"the position grows: {p1} -> {p2}")
        check(duration == "00:00:20", f"CurrentTrackDuration: {duration}")

        loud = pcm(rig.player_raw, 1.0)
        full = peak(loud)
        check(full > 1500, f"sound reaches the disk driver (peak {full})")
        hz = tone_hz(loud)
        check(800 < hz < 1250, f"the sound is the 1 kHz tone: {hz:.0f} Hz")

        shot = x.screenshot(os.path.join(args.workdir, "playing.png"))
        for name, colour in app.quadrants_at(shot, FULL).items():
            check(app.near(colour, app.WANT[name]), f"{name} quadrant on the screen: {colour}")

        cp.action("AVT", "Pause", [("InstanceID", 0)])
        check(cp.state() == "PAUSED_PLAYBACK", "Pause -> PAUSED_PLAYBACK")
        time.sleep(0.3)
        q1, _ = cp.position()
        time.sleep(1.5)
        q2, _ = cp.position()
        check(q1 == q2, f"the position stands while paused: {q1} -> {q2}")
        check(peak(pcm(rig.player_raw, 0.5)) == 0, "silence while paused")
        cp.action("AVT", "Play", [("InstanceID", 0), ("Speed", "1")])
        check(cp.state() == "PLAYING", "Play -> PLAYING")
        time.sleep(1.5)
        q3, _ = cp.position()
        check(q3 > q2, f"playing again: {q2} -> {q3}")

        cp.action("RCS", "SetVolume", [("InstanceID", 0), ("Channel", "Master"), ("DesiredVolume", "33")])
        vol = cp.action("RCS", "GetVolume", [("InstanceID", 0), ("Channel", "Master")]).get("CurrentVolume")
        check(vol == "32", f"SetVolume 33 -> player volume 42 -> GetVolume 32: {vol}")
        time.sleep(0.6)
        quiet = peak(pcm(rig.player_raw, 0.3))
        check(0.2 * full < quiet < 0.45 * full, f"the sound follows the volume: peak {full} -> {quiet} (42/128)")

        cp.action("RCS", "SetMute", [("InstanceID", 0), ("Channel", "Master"), ("DesiredMute", "1")])
        mute = cp.action("RCS", "GetMute", [("InstanceID", 0), ("Channel", "Master")]).get("CurrentMute")
        check(mute == "1", f"SetMute mutes and Mute follows: {mute}")
        time.sleep(0.6)
        check(peak(pcm(rig.player_raw, 0.3)) == 0, "silence while muted")
        cp.action("RCS", "SetMute", [("InstanceID", 0), ("Channel", "Master"), ("DesiredMute", "0")])
        mute = cp.action("RCS", "GetMute", [("InstanceID", 0), ("Channel", "Master")]).get("CurrentMute")
        check(mute == "0", f"SetMute again unmutes: {mute}")

        wait_until_position(cp, 8)
        cp.action("AVT", "Seek", [("InstanceID", 0), ("Unit", "REL_TIME"), ("Target", "00:00:05")])
        # Right after the seek the clock is unknown for a moment, which reads
        # 00:00:00; wait for the first known position below the old one.
        deadline = time.monotonic() + 10
        after = cp.position()[0]
        while not 1 <= after < 8 and time.monotonic() < deadline:
            time.sleep(0.05)
            after = cp.position()[0]
        # Key frames every second; the audio clock runs a device buffer behind
        # the samples handed out, so a landing at 5.0 may read 00:00:04.
        check(4 <= after <= 6, f"Seek 00:00:05 lands within a key-frame interval: {after}")

        cp.action("AVT", "Seek", [("InstanceID", 0), ("Unit", "REL_TIME"), ("Target", "00:00:17")])
        cp.wait_state("STOPPED", 20)
        print("ok: the end of the media reports STOPPED", flush=True)
        shot = wait_screen(x, args.workdir, "ended.png", lambda s: not shows_quadrants(s), 10)
        check(not shows_quadrants(shot), "the player window closed at the end")
        rig.alive()
    finally:
        status = rig.close()
    check(status == 0, f"castreceiver ends with status 0: {status}")


def refuse_case(args):
    media(args, "clip.mp4", make_mp4, 30)
    whole = os.path.join(args.workdir, "whole.mp4")
    if not os.path.exists(whole):
        make_mp4(whole, 6, faststart=False)
    data = open(whole, "rb").read()
    open(os.path.join(args.workdir, "truncated.mp4"), "wb").write(data[:len(data) // 2])
    # A playlist served over HTTP whose segment is a local file.
    segment = os.path.join(args.workdir, "local.ts")
    if not os.path.exists(segment):
        ffmpeg(["-i", os.path.join(args.workdir, "clip.mp4"), "-t", "6", "-c", "copy", "-f", "mpegts", segment])
    with open(os.path.join(args.workdir, "local.m3u8"), "w") as f:
        f.write("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
                f"#EXTINF:6.0,\nfile://{segment}\n#EXT-X-ENDLIST\n")
    rig = Rig(args)
    try:
        cp, x = rig.cp, rig.x
        bad = [
            ("a playlist naming a local file", rig.server.url("local.m3u8")),
            ("a file: URL", f"file://{os.path.join(args.workdir, 'clip.mp4')}"),
            ("a local path", os.path.join(args.workdir, "clip.mp4")),
            ("an unreachable URL", f"http://{ADDR}:9/none.mp4"),
            ("a truncated mp4", rig.server.url("truncated.mp4")),
            ("a missing file", rig.server.url("missing.mp4")),
        ]
        for what, url in bad:
            cp.push(url)
            seen = set()
            for _ in range(30):  # 3 s: a player that could open the URL reports PLAYING well within
                seen.add(cp.state())
                time.sleep(0.1)
            check("PLAYING" not in seen and cp.state() == "STOPPED",
                  f"{what} is not played and ends with STOPPED: {sorted(seen)}")
            check(not quadrants_now(x.display), f"{what}: no picture on the screen")
            rig.alive()
        # The next push plays, and a push while playing replaces the player.
        cp.push(rig.server.url("clip.mp4"))
        cp.wait_state("PLAYING", 20)
        shot = wait_screen(x, args.workdir, "next1.png", shows_quadrants)
        check(shows_quadrants(shot), "the push after the failures plays")
        wait_until_position(cp, 3)
        cp.push(rig.server.url("clip.mp4"))
        cp.wait_state("PLAYING", 20)
        p, _ = cp.position()
        check(0 <= p <= 1, f"a push while playing starts a new player from the beginning: {p}")
        shot = wait_screen(x, args.workdir, "next2.png", shows_quadrants)
        check(shows_quadrants(shot), "and it plays")
        # q in the player window ends the player and closes the window.
        if press_key(x.display, "q"):
            cp.wait_state("STOPPED", 10)
            shot = wait_screen(x, args.workdir, "q.png", lambda s: not shows_quadrants(s), 10)
            check(not shows_quadrants(shot), "q reports STOPPED and closes the window")
            cp.push(rig.server.url("clip.mp4"))
            cp.wait_state("PLAYING", 20)
            shot = wait_screen(x, args.workdir, "after-q.png", shows_quadrants)
            check(shows_quadrants(shot), "the next push after q opens the window again")
        else:
            print("note: libXtst is missing, q is not tried", flush=True)
        cp.action("AVT", "Stop", [("InstanceID", 0)])
        check(cp.state() == "STOPPED", "Stop -> STOPPED")
        shot = wait_screen(x, args.workdir, "stopped.png", lambda s: not shows_quadrants(s), 10)
        check(not shows_quadrants(shot), "Stop closes the window")
        rig.alive()
    finally:
        status = rig.close()
    check(status == 0, f"castreceiver ends with status 0: {status}")


def music_case(args):
    media(args, "tone.mp3", make_mp3, 20)
    media(args, "picture.png", make_png)
    rig = Rig(args)
    try:
        cp, x = rig.cp, rig.x
        cp.push(rig.server.url("tone.mp3"), '<DIDL-Lite><item><upnp:class>object.item.audioItem.musicTrack'
                                            '</upnp:class></item></DIDL-Lite>')
        cp.wait_state("PLAYING", 20)

        def spectrum(shot):
            # White bars stand on the bottom edge; the 1 kHz bar is tall.
            bars = shot.box(0, 1000, 1920, 1080, app.white)
            return bars is not None

        shot = wait_screen(x, args.workdir, "spectrum.png", spectrum)
        bars = shot.box(0, 200, 1920, 1080, app.white)
        check(bars is not None, f"the spectrum is drawn: {bars}")
        # 1 kHz in a 512-point transform at 44.1 kHz is bin 11.6: bars 2 and 3
        # of 64 (30 px each), give or take a neighbour.
        check(bars is not None and bars[0] >= 30 and bars[2] < 150, f"the tone's bar sits at 1 kHz: {bars}")
        caption = shot.box(0, 0, 300, 90, app.white)
        check(caption is not None and caption[0] >= 10 and caption[1] >= 10, f"the caption is drawn: {caption}")
        p1, _ = cp.position()
        time.sleep(1.2)
        p2, _ = cp.position()
        check(p2 > p1, f"music reports a growing position: {p1} -> {p2}")

        cp.push(rig.server.url("picture.png"))
        cp.wait_state("PLAYING", 20)

        def picture(shot):
            return app.near(shot.px(480, 540), (0, 0, 255)) and app.near(shot.px(1440, 540), (255, 255, 0))

        shot = wait_screen(x, args.workdir, "picture.png", picture)
        check(picture(shot), f"the picture is shown: {shot.px(480, 540)} {shot.px(1440, 540)}")
        time.sleep(3)
        check(cp.state() == "PLAYING", "a picture does not end by itself")
        shot = x.screenshot(os.path.join(args.workdir, "picture-later.png"))
        check(picture(shot), "the picture stays on the screen")
        cp.action("AVT", "Stop", [("InstanceID", 0)])
        check(cp.state() == "STOPPED", "Stop ends the picture")
        shot = wait_screen(x, args.workdir, "picture-stopped.png", lambda s: not picture(s), 10)
        check(not picture(shot), "and closes its window")
    finally:
        status = rig.close()
    check(status == 0, f"castreceiver ends with status 0: {status}")


def waveform(shot):
    """The tone as a white line around the middle row (the sine source is
    at 1/8 of full scale: +-68 px), nothing on the bottom edge, no picture."""
    line = shot.box(400, 400, 1520, 680, app.white)
    return (line is not None and line[1] < 540 < line[3] and line[2] - line[0] > 1000
            and shot.box(0, 1040, 1920, 1080, app.white) is None and not shows_quadrants(shot))


def spectrum_bars(shot):
    """White bars standing on the bottom edge, no picture."""
    return shot.box(0, 1040, 1920, 1080, app.white) is not None and not shows_quadrants(shot)


def keys_case(args):
    # Long enough for slow screenshots on a busy machine.
    media(args, "chapters90.mp4", make_chapters, 90, [0, 30, 60])
    media(args, "tracks.mp4", make_two_tracks, 60)
    rig = Rig(args)
    try:
        cp, x = rig.cp, rig.x
        cp.push(rig.server.url("chapters90.mp4"))
        cp.wait_state("PLAYING", 20)
        shot = wait_screen(x, args.workdir, "keys-video.png", shows_quadrants)
        check(shows_quadrants(shot), "the video plays")
        if not press_key(x.display, "w"):
            print("skipped: libXtst is missing, keys cannot be pressed", flush=True)
            raise SystemExit(77)
        # w walks the show modes: video -> waveform -> spectrum -> video.
        for n, (what, pred) in enumerate([("waveform", waveform), ("spectrum", spectrum_bars),
                                          ("video", shows_quadrants)]):
            if n:
                press_key(x.display, "w")
            shot = wait_screen(x, args.workdir, f"keys-w{n}-{what}.png", pred, 10)
            check(pred(shot), f"w shows the {what}")
        # s steps one picture and leaves the player paused; p plays again.
        press_key(x.display, "s")
        cp.wait_state("PAUSED_PLAYBACK", 10)
        time.sleep(0.5)  # the step's picture is shown at the next refresh, then the player pauses
        q1, _ = cp.position()
        time.sleep(1.5)
        q2, _ = cp.position()
        check(q1 == q2, f"s leaves the player paused: the position stands at {q1} -> {q2}")
        press_key(x.display, "s")
        time.sleep(1.0)
        check(cp.state() == "PAUSED_PLAYBACK", "a second s steps again and stays paused")
        check(shows_quadrants(x.screenshot(os.path.join(args.workdir, "keys-stepped.png"))),
              "the stepped picture is on the screen")
        press_key(x.display, "p")
        cp.wait_state("PLAYING", 10)
        time.sleep(1.5)
        q3, _ = cp.position()
        check(q3 > q2, f"p plays on: {q2} -> {q3}")
        # Page Up and Page Down walk the chapters (at 0, 30 and 60 s).
        for key, lo, hi in (("Prior", 30, 40), ("Prior", 60, 70), ("Next", 30, 40)):
            press_key(x.display, key)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not lo <= cp.position()[0] < hi:
                time.sleep(0.3)
            p, _ = cp.position()
            check(lo <= p < hi, f"{key} goes to the chapter at {lo} s: {p}")
        # a walks the sound tracks: 1 kHz, 2 kHz, and round again.
        cp.push(rig.server.url("tracks.mp4"))
        cp.wait_state("PLAYING", 20)
        time.sleep(1.5)
        for n, want in enumerate([1000, 2000, 1000]):
            if n:
                press_key(x.display, "a")
                time.sleep(2.5)
            hz = tone_hz(pcm(rig.player_raw, 0.5))
            check(0.8 * want < hz < 1.25 * want, f"sound track {n}: the {want} Hz tone is heard ({hz:.0f} Hz)")
        cp.action("AVT", "Stop", [("InstanceID", 0)])
        rig.alive()
    finally:
        status = rig.close()
    check(status == 0, f"castreceiver ends with status 0: {status}")


def subtitle_screen(display):
    """"sub": the white rectangle over the blue picture, "picture": the blue
    picture alone, None: something else (or no screenshot)."""
    got = grab(display, SUB_INSIDE + SUB_AROUND)
    if got is None or not all(app.near(c, BLUE) for c in got[len(SUB_INSIDE):]):
        return None
    if all(app.white(*c) for c in got[:len(SUB_INSIDE)]):
        return "sub"
    if all(app.near(c, BLUE) for c in got[:len(SUB_INSIDE)]):
        return "picture"
    return None


def wait_for(pred, seconds_):
    deadline = time.monotonic() + seconds_
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.1)
    return pred()


def subtitles_case(args):
    media(args, "subtitled.mkv", make_subtitled, 70)
    rig = Rig(args)
    try:
        cp, x = rig.cp, rig.x
        cp.push(rig.server.url("subtitled.mkv"))
        cp.wait_state("PLAYING", 20)
        # Samples of the screen between two position readings, until the
        # second subtitle is up (5 s into the clip).
        samples = []
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline:
            before = cp.position()[0]
            screen = subtitle_screen(x.display)
            after = cp.position()[0]
            samples.append((before, screen, after))
            if screen == "sub" and before >= 5:
                break
        x.screenshot(os.path.join(args.workdir, "sub-second.png"))
        shown = [(b, a) for b, s, a in samples if s == "sub"]
        check(any(1 <= b and a <= 3 for b, a in shown), f"the rectangle is over the picture while due: {samples}")
        # The position is read in whole seconds, and the picture that makes
        # the subtitle due is drawn when its time comes, a frame or so before
        # the position turns to 1 s: only the last few samples before the
        # first reading of 1 s may show it.
        at_one = next((i for i, (b, _, _) in enumerate(samples) if b >= 1), len(samples))
        early = [i for i, (b, s, a) in enumerate(samples) if s == "sub" and a < 1]
        check(all(i >= at_one - 3 for i in early), f"not before its start at 1 s: {samples}")
        check(any(s == "picture" and b >= 3 and a < 5 for b, s, a in samples),
              f"gone after its end at 3 s: {samples}")
        check(not any(4 <= b and a < 5 for b, a in shown), f"and not shown long after it: {samples}")
        check(shown and shown[-1][0] >= 5, f"the second one is up from 5 s: {samples[-3:]}")

        if not press_key(x.display, "t"):
            print("skipped: libXtst is missing, keys cannot be pressed", flush=True)
            raise SystemExit(77)
        check(wait_for(lambda: subtitle_screen(x.display) == "picture", 10), "t takes the subtitle off the screen")
        check(cp.position()[0] < 60, "while it is due")
        x.screenshot(os.path.join(args.workdir, "sub-t-off.png"))
        time.sleep(1)
        check(subtitle_screen(x.display) == "picture", "and it stays off")
        # t again: the track is back. Its packets up to here were read while
        # it was off; a seek reads them again.
        press_key(x.display, "t")
        time.sleep(0.5)
        cp.action("AVT", "Seek", [("InstanceID", 0), ("Unit", "REL_TIME"), ("Target", "00:00:04")])
        check(wait_for(lambda: subtitle_screen(x.display) == "sub", 15), "t again and a seek show the subtitle again")
        p = cp.position()[0]
        check(5 <= p < 20, f"after the seek: {p}")
        # c: one video stream and one sound track stay; the subtitles go off.
        press_key(x.display, "c")
        check(wait_for(lambda: subtitle_screen(x.display) == "picture", 10), "c takes the subtitle off")
        time.sleep(1.5)
        check(subtitle_screen(x.display) == "picture", "the lone picture stays")
        hz = tone_hz(pcm(rig.player_raw, 0.5))
        check(800 < hz < 1250, f"the lone sound track stays: {hz:.0f} Hz")
        check(cp.state() == "PLAYING", "still playing")
        cp.action("AVT", "Stop", [("InstanceID", 0)])
        rig.alive()
    finally:
        status = rig.close()
    check(status == 0, f"castreceiver ends with status 0: {status}")


RED = (255, 0, 0)


def centre_colour(display):
    got = grab(display, [(960, 540), (200, 200), (1700, 900)])
    if got is None:
        return None
    for name, want in (("red", RED), ("blue", BLUE)):
        if all(app.near(c, want) for c in got):
            return name
    return None


def streams_case(args):
    media(args, "two-pictures.mp4", make_two_pictures, 90)
    rig = Rig(args)
    try:
        cp, x = rig.cp, rig.x
        cp.push(rig.server.url("two-pictures.mp4"))
        cp.wait_state("PLAYING", 20)
        first = wait_for(lambda: centre_colour(x.display), 20)
        check(first is not None, "one of the two pictures is shown")
        other = "blue" if first == "red" else "red"
        time.sleep(1.5)
        tone = tone_hz(pcm(rig.player_raw, 0.5))
        check(800 < tone < 1250, f"the first sound track plays: {tone:.0f} Hz")
        if not press_key(x.display, "v"):
            print("skipped: libXtst is missing, keys cannot be pressed", flush=True)
            raise SystemExit(77)
        check(wait_for(lambda: centre_colour(x.display) == other, 10) is True, f"v switches the {first} picture to {other}")
        x.screenshot(os.path.join(args.workdir, "streams-v.png"))
        p1 = cp.position()[0]
        time.sleep(2)
        check(centre_colour(x.display) == other and cp.position()[0] > p1, "the other picture plays on")
        hz = tone_hz(pcm(rig.player_raw, 0.5))
        check(800 < hz < 1250, f"v leaves the sound as it was: {hz:.0f} Hz")
        press_key(x.display, "v")
        check(wait_for(lambda: centre_colour(x.display) == first, 10) is True, f"v again: back to {first}")
        # c: the picture and the sound track switch together.
        press_key(x.display, "c")
        check(wait_for(lambda: centre_colour(x.display) == other, 10) is True, f"c switches the picture to {other}")
        time.sleep(2.5)
        hz = tone_hz(pcm(rig.player_raw, 0.5))
        check(1600 < hz < 2500, f"and the sound to the 2 kHz track: {hz:.0f} Hz")
        press_key(x.display, "c")
        check(wait_for(lambda: centre_colour(x.display) == first, 10) is True, f"c again: the {first} picture")
        time.sleep(2.5)
        hz = tone_hz(pcm(rig.player_raw, 0.5))
        check(800 < hz < 1250, f"and the 1 kHz track: {hz:.0f} Hz")
        # Six presses in a row, each one switch: the first picture again.
        for _ in range(6):
            press_key(x.display, "v")
        time.sleep(3)
        check(wait_for(lambda: centre_colour(x.display) == first, 10) is True,
              f"v six times in a row ends on the {first} picture")
        check(cp.state() == "PLAYING", "still playing")
        # A switch in the last second, after the input was read to its end
        # (the reader reads a second ahead): the player still ends with the
        # media.
        cp.action("AVT", "Seek", [("InstanceID", 0), ("Unit", "REL_TIME"), ("Target", "00:01:29")])
        time.sleep(0.3)
        press_key(x.display, "c")
        cp.wait_state("STOPPED", 20)
        print("ok: a switch near the end still ends with the media", flush=True)
        rig.alive()
    finally:
        status = rig.close()
    check(status == 0, f"castreceiver ends with status 0: {status}")


def make_1080p(path, seconds):
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30", "-f", "lavfi", "-i",
            f"sine=frequency=1000:sample_rate={RATE}", "-t", str(seconds), "-c:v", "libx264", "-preset", "fast",
            "-crf", "23", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "128k",
            "-movflags", "+faststart", path])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


START_STEPS = ("input-open", "stream-info", "streams-open", "playing", "first-decoded", "window-shown",
               "first-picture")


def print_start_steps(path):
    """Each start's steps as the player noted them, in ms after its push."""
    starts = []
    for line in open(path).read().splitlines():
        kind, us = line.split()[:2]
        if kind == "push":
            starts.append({"push": int(us)})
        elif starts and kind in START_STEPS and kind not in starts[-1]:
            starts[-1][kind] = int(us)
    print("figure: start steps inside the player, ms after the push: " + ", ".join(START_STEPS), flush=True)
    for s in starts:
        print("  " + "  ".join(f"{(s[k] - s['push']) / 1000:6.1f}" if k in s else "     -" for k in START_STEPS),
              flush=True)


def figures_case(args):
    """Not a test: the start-up figures over several pushes and the CPU a
    1080p30 H.264 clip costs, printed for the record."""
    media(args, "clip20.mp4", make_mp4, 20)
    media(args, "hd.mp4", make_1080p, 25)
    # The player notes the steps of each start in this file.
    probe = os.path.join(args.workdir, "start-steps.txt")
    open(probe, "w").close()
    rig = Rig(args, {"KV_PLAYER_AV_PROBE": probe})
    try:
        cp, x = rig.cp, rig.x
        playing, picture = [], []
        for _ in range(5):
            t0 = time.monotonic()
            cp.push(rig.server.url("clip20.mp4"))
            while cp.state() != "PLAYING":
                if time.monotonic() - t0 > 20:
                    raise Failure("no PLAYING")
            playing.append(time.monotonic() - t0)
            while not quadrants_now(x.display):
                if time.monotonic() - t0 > 20:
                    raise Failure("no picture")
            picture.append(time.monotonic() - t0)
            cp.action("AVT", "Stop", [("InstanceID", 0)])
            time.sleep(1)
        ms = lambda v: " ".join(f"{t * 1000:.0f}" for t in v)  # noqa: E731
        print(f"figure: push -> PLAYING (ms): {ms(playing)}; median {sorted(playing)[2] * 1000:.0f}", flush=True)
        print(f"figure: push -> first picture seen (ms): {ms(picture)}; median {sorted(picture)[2] * 1000:.0f}",
              flush=True)
        print_start_steps(probe)
        cp.push(rig.server.url("hd.mp4"))
        cp.wait_state("PLAYING", 20)
        time.sleep(3)
        c0, t0 = cpu_seconds(rig.rx.proc.pid), time.monotonic()
        time.sleep(10)
        c1, t1 = cpu_seconds(rig.rx.proc.pid), time.monotonic()
        print(f"figure: castreceiver CPU while playing 1080p30 H.264: {(c1 - c0) / (t1 - t0) * 100:.0f} % of one core "
              f"({os.cpu_count()} cores, Xvfb with software GL)", flush=True)
        cp.action("AVT", "Stop", [("InstanceID", 0)])
    finally:
        rig.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case")
    p.add_argument("--castreceiver", required=True)
    p.add_argument("--workdir")
    args = p.parse_args()
    for tool in ("Xvfb", "xwd", "convert", "ffmpeg"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed", flush=True)
            return 77
    keep = args.workdir is not None
    if not keep:
        args.workdir = tempfile.mkdtemp(prefix="player-e2e-")
    os.makedirs(args.workdir, exist_ok=True)
    cases = {"play": play_case, "refuse": refuse_case, "music": music_case, "keys": keys_case,
             "streams": streams_case, "subtitles": subtitles_case, "figures": figures_case}
    try:
        cases[args.case](args)
    except Failure as e:
        print("FAILED:", e, f"(files in {args.workdir})", flush=True)
        return 1
    if not keep:
        shutil.rmtree(args.workdir, ignore_errors=True)
    print("passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
