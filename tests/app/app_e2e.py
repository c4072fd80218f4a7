#!/usr/bin/env python3
"""castreceiver as a person meets it: started as a program inside a private
network namespace (scripts/netns-run), with its windows on a private Xvfb
screen, checked by screenshots and by zbarimg, fed by castsend.

  app_e2e.py CASE --castreceiver BIN --castsend BIN --workdir DIR

Cases:
  main1080    main window on 1920 x 1080: letter code, network line, QR code
              (read back with zbarimg), version text at their places
  main2160    main window on 3840 x 2160: the letter code's special place
  mirror      castsend, paired as a phone, streams known colour quadrants (and
              a tone) into the mirror window its push shows: 1280 x 720 fills the screen, 720 x 1280 is
              pillarboxed at x 656 width 607, 1080 x 2340 is shown whole;
              the sound reaches SDL's disk audio driver
  tcp         the ffmpeg command streams H.264 to the TCP mirror port: the
              viewer window shows each stream at its size (1280 x 720,
              1920 x 1080 scaled to the screen's height, 1080 x 2340), F5
              makes it full screen and Escape brings the size back, the
              window closes when the sender does; an unpaired address is
              refused
  window      how the main window starts under a window manager, with the
              size a person sees: maximised by default, --fullscreen covers
              the screen, --windowed is half of it; the settings'
              WindowMode and an option over it; the QR code readable in each;
              both options together are refused
  sessions    two casts one after the other, the first solid red, the second
              solid blue: from the moment the mirror window shows again for
              the second until its first picture is up, the screen (sampled
              every few milliseconds) never shows the first cast's red
  record      headless with --record DIR: a cast is recorded into a file of
              its own that ffprobe reads back as the clip's H.264; files of the
              same names already there stay as they were
  headless    no display: the pairing URL, the description URL, the letter
              code and the QR code as terminal text on standard output
  startup     a taken media port moves to the next candidate; a renderer that
              cannot start ends the receiver with status 1 and a message

Exit status 0 when the case passed, 1 when it failed, 77 when a needed
program is missing.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from desktop import (XK_ESCAPE, XK_F5, Failure, Receiver, Sampler, Xvfb, check, press_key, shown_geometries,
                     shown_sizes)

ADDR = "10.201.0.1"  # the receiver's address inside the namespace
HALF_BLOCKS = ("\u2580", "\u2584", "\u2588")


# ---- Processes -------------------------------------------------------------

def white(r, g, b):
    return r > 200 and g > 200 and b > 200


def near(colour, want, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, want))


def receiver_env(display=None, extra=None):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    if display:
        env["DISPLAY"] = display
    env.setdefault("SDL_AUDIODRIVER", "dummy")
    env.update(extra or {})
    return env


def start_receiver(args, display, workdir, extra_env=None, extra_args=()):
    run_dir = os.path.join(workdir, "run")
    os.makedirs(run_dir, exist_ok=True)
    rx = Receiver([args.castreceiver, "--ip", ADDR, "--runtime-dir", run_dir] + list(extra_args),
                  receiver_env(display, extra_env), workdir)
    return rx


def wait_until(pred, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.2)
    raise Failure(what)


# ---- Cases -----------------------------------------------------------------

def main_window_case(args, width, height):
    x = Xvfb(width, height)
    rx = None
    try:
        rx = start_receiver(args, x.display, args.workdir)
        rx.wait_for("ready")
        url = rx.item("pairing")
        code = rx.item("code")
        check(url and url.startswith(f"http://{ADDR}:") and "/Remote?url=" in url, f"pairing URL printed: {url}")
        check(code and code.isalpha(), f"letter code printed: {code}")
        time.sleep(1.0)  # the first paint
        shot = x.screenshot(os.path.join(args.workdir, f"main{height}.png"))
        H, W = height, width
        if W == 3840:
            lc_h, lc_x, lc_y = 200, 1920, H // 3
        else:
            lc_h, lc_x, lc_y = H * 150 // 1080, W * 300 // 1920, H - H * 350 // 1080
        box = shot.box(lc_x - 600, lc_y - 20, lc_x + 600, lc_y + lc_h + 20, white)
        check(box is not None, "the letter code is drawn")
        left, top, right, bottom = box
        check(top >= lc_y and bottom < lc_y + lc_h, f"letter code within its {lc_h} px line at y {lc_y}: {box}")
        check(bottom - top >= lc_h // 3, f"letter code glyphs are of its size: {box}")
        check(abs((left + right) / 2 - lc_x) <= 12, f"letter code centred on x {lc_x}: {box}")
        if W == 1920:
            nl_h, nl_x, nl_y = 35, 600, 930
            box = shot.box(0, nl_y - 10, 1400, nl_y + nl_h + 10, white)
            check(box is not None and box[1] >= nl_y and box[3] < nl_y + nl_h,
                  f"network line within its 35 px line at y 930: {box}")
            check(box is not None and abs((box[0] + box[2]) / 2 - nl_x) <= 12, f"network line centred on x 600: {box}")
            vbox = shot.box(1650, 970, 1920, 1010, white)
            check(vbox is not None and vbox[1] >= 980 and vbox[3] < 995, f"version within its 15 px line at y 980: {vbox}")
            check(vbox is not None and abs((vbox[0] + vbox[2]) / 2 - 1820) <= 6, f"version centred on x 1820: {vbox}")
        # The QR code: a white square of H*300/1080 on a side.
        side = H * 300 // 1080
        # Search left of the letter code and above the network line (and,
        # where the letter code is in the left column, above it too).
        bottom_limit = H - H * 150 // 1080 if W == 3840 else lc_y
        qbox = shot.box(0, 0, W * 2 // 5, bottom_limit - 5, white)
        check(qbox is not None, "the QR code is drawn")
        qside = (qbox[2] - qbox[0] + 1, qbox[3] - qbox[1] + 1)
        check(abs(qside[0] - side) <= 2 and abs(qside[1] - side) <= 2, f"QR square {side} x {side}: {qside}")
        crop = os.path.join(args.workdir, "qr.png")
        subprocess.run(["convert", shot.path, "-crop", f"{qside[0] + 40}x{qside[1] + 40}+{qbox[0] - 20}+{qbox[1] - 20}",
                        crop], check=True)
        decoded = subprocess.run(["zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", crop],
                                 capture_output=True, text=True, timeout=60)
        check(decoded.stdout.strip() == url, f"zbarimg reads the pairing URL back: {decoded.stdout.strip()!r}")
    finally:
        if rx:
            status = rx.stop()
            check(status == 0, f"castreceiver ends with status 0 on SIGTERM: {status}")
        x.stop()


def make_clip(path, width, height, seconds=4):
    """Four colour quadrants (red, green, blue, white) and a 1 kHz tone."""
    w2, h2 = width // 2, height // 2
    graph = (f"color=c=red:s={w2}x{h2}:r=30[a];color=c=lime:s={w2}x{h2}:r=30[b];"
             f"color=c=blue:s={w2}x{h2}:r=30[c];color=c=white:s={w2}x{h2}:r=30[d];"
             "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack,format=yuv420p[v]")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-filter_complex", graph, "-f", "lavfi", "-i",
                    "sine=frequency=1000:sample_rate=44100", "-map", "[v]", "-map", "0:a", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-c:a", "aac", "-ac", "2", "-ar", "44100",
                    "-b:a", "128k", path], check=True, timeout=120)


def quadrants_at(shot, rect):
    x, y, w, h = rect
    return {
        "red": shot.px(x + w // 4, y + h // 4),
        "green": shot.px(x + 3 * w // 4, y + h // 4),
        "blue": shot.px(x + w // 4, y + 3 * h // 4),
        "white": shot.px(x + 3 * w // 4, y + 3 * h // 4),
    }


WANT = {"red": (255, 0, 0), "green": (0, 255, 0), "blue": (0, 0, 255), "white": (255, 255, 255)}


def shows_rect(shot, rect):
    """Whether the quadrants sit in `rect` with black beside it."""
    x, y, w, h = rect
    inside = all(near(c, WANT[n]) for n, c in quadrants_at(shot, rect).items())
    beside = x == 0 or (near(shot.px(x - 3, 540), (0, 0, 0), 8) and near(shot.px(x + w + 2, 540), (0, 0, 0), 8))
    return inside and beside


def mirror_case(args):
    x = Xvfb(1920, 1080)
    rx = None
    audio_path = os.path.join(args.workdir, "sound.raw")
    try:
        rx = start_receiver(args, x.display, args.workdir,
                            {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": audio_path},
                            ["--show-mirror"])
        rx.wait_for("ready")
        desc = rx.item("description")
        token = rx.item("pairing").split("token=", 1)[1].split("&", 1)[0]
        # 1080 x 2340: height 1080, width 1080 * 1080 / 2340 = 498, x (1920 - 498) / 2 = 711.
        for (w, h, rect) in ((1280, 720, (0, 0, 1920, 1080)), (720, 1280, (656, 0, 607, 1080)),
                             (1080, 2340, (711, 0, 498, 1080))):
            clip = os.path.join(args.workdir, f"q{w}x{h}.mp4")
            make_clip(clip, w, h, seconds=8)
            # castsend as a phone: pairs with the token, pushes the mirror
            # item, streams, and sends Stop at the end (which hides the
            # window), so the screen is read while it streams. The first
            # pictures may take a while through the jitter buffer and the
            # decoder (slowly under sanitizers): wait, bounded, until the
            # screen shows this stream's geometry.
            send = subprocess.Popen([args.castsend, "--renderer", desc, "--token", token, "--input", clip],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            shot_path = os.path.join(args.workdir, f"mirror{w}x{h}.png")
            deadline = time.monotonic() + 30
            while True:
                shot = x.screenshot(shot_path)
                if shows_rect(shot, rect) or send.poll() is not None or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            out, err = send.communicate(timeout=60)
            check(send.returncode == 0 and "stop-sent" in out.splitlines(),
                  f"castsend paired, streamed {w}x{h} and stopped: {err.strip()[-300:]}")
            got = quadrants_at(shot, rect)
            for name, colour in got.items():
                check(near(colour, WANT[name]), f"{w}x{h}: {name} quadrant at its place: {colour}")
            rx_, ry, rw, rh = rect
            if rx_ > 0:
                check(near(shot.px(rx_ - 3, 540), (0, 0, 0), 8) and near(shot.px(rx_ + rw + 2, 540), (0, 0, 0), 8),
                      f"{w}x{h}: black bars beside x {rx_}..{rx_ + rw - 1}")
                check(not near(shot.px(rx_ + 2, 540), (0, 0, 0), 8) and
                      not near(shot.px(rx_ + rw - 3, 540), (0, 0, 0), 8),
                      f"{w}x{h}: the picture reaches its edges at x {rx_} and {rx_ + rw - 1}")
        # The tone reached the disk driver: loud and about 1 kHz.
        status = rx.stop()
        rx = None
        check(status == 0, "castreceiver stopped cleanly")
        data = open(audio_path, "rb").read() if os.path.exists(audio_path) else b""
        samples = [int.from_bytes(data[i:i + 2], "little", signed=True) for i in range(0, len(data) - 1, 4)]
        loud = [s for s in samples if abs(s) > 1000]
        check(len(loud) > 44100, f"sound reached the disk driver ({len(samples)} frames, {len(loud)} loud)")
        crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0) and abs(a - b) > 200)
        seconds_loud = len(loud) / 44100 * 1.57  # a sine spends about 2/pi of its time above a tenth of its peak
        hz = crossings / 2 / max(seconds_loud, 1e-9)
        check(700 < hz < 1400, f"the tone is about 1 kHz: {hz:.0f} Hz")
    finally:
        if rx:
            rx.stop()
        x.stop()




def make_solid_clip(path, colour, width, height, seconds):
    """One colour over the whole picture, and a 1 kHz tone."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"color=c={colour}:s={width}x{height}:r=30",
                    "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100", "-t", str(seconds),
                    "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-c:a", "aac",
                    "-ac", "2", "-ar", "44100", "-b:a", "128k", path], check=True, timeout=120)


def sessions_case(args):
    """A new cast never starts with the last cast's picture."""
    x = Xvfb(1920, 1080)
    rx = None
    sampler = None
    red, blue = (255, 0, 0), (0, 0, 255)
    places = ((960, 540), (480, 270), (1440, 810))
    try:
        rx = start_receiver(args, x.display, args.workdir)
        rx.wait_for("ready")
        desc = rx.item("description")
        token = rx.item("pairing").split("token=", 1)[1].split("&", 1)[0]
        first, second = os.path.join(args.workdir, "red.mp4"), os.path.join(args.workdir, "blue.mp4")
        make_solid_clip(first, "red", 1280, 720, 4)
        make_solid_clip(second, "blue", 1280, 720, 4)
        sampler = Sampler(x.display)
        wait_until(lambda: bool(sampler.windows_named("brisval")), 20, "the mirror window does not exist")
        mirrors = sampler.windows_named("brisval")
        shown = lambda: any(sampler.viewable(w) for w in mirrors)

        def cast(clip):
            return subprocess.Popen([args.castsend, "--renderer", desc, "--token", token, "--input", clip],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def ended(send, what):
            out, err = send.communicate(timeout=60)
            check(send.returncode == 0 and "stop-sent" in out.splitlines(),
                  f"{what}: castsend paired, streamed and stopped: {err.strip()[-300:]}")

        # The first cast: its red fills the screen, then it stops and the
        # window hides.
        send = cast(first)
        wait_until(lambda: shown() and all(near(sampler.px(*p), red, 60) for p in places), 30,
                   "the first cast's red is not on the screen")
        x.screenshot(os.path.join(args.workdir, "session1.png"))
        print("ok:", "the first cast shows red", flush=True)
        ended(send, "first cast")
        wait_until(lambda: not shown(), 10, "the mirror window did not hide after the first cast's Stop")
        print("ok:", "the mirror window hid after the first cast", flush=True)

        # The second cast: sample from the moment the window shows until its
        # blue is up.
        send = cast(second)
        stale, samples, blue_up = [], 0, False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not blue_up:
            if not shown():
                time.sleep(0.002)
                continue
            got = [sampler.px(*p) for p in places]
            samples += 1
            if any(near(c, red, 60) for c in got) and not stale:
                # What a person would have seen, kept with the test's files.
                x.screenshot(os.path.join(args.workdir, "session2-stale.png"))
            stale += [c for c in got if near(c, red, 60)]
            blue_up = all(near(c, blue, 60) for c in got)
        check(samples > 0, "the mirror window showed for the second cast")
        check(not stale, f"no sample from the window's showing to the second cast's first picture shows the first "
                         f"cast's red ({samples} samples, red in {len(stale)}: {stale[:3]})")
        check(blue_up, "the second cast's blue comes up")
        x.screenshot(os.path.join(args.workdir, "session2.png"))
        ended(send, "second cast")
        status = rx.stop()
        rx = None
        check(status == 0, "castreceiver stopped cleanly")
    finally:
        if sampler:
            sampler.close()
        if rx:
            rx.stop()
        x.stop()


def make_h264(path, width, height, seconds):
    """The four colour quadrants as a raw H.264 byte stream."""
    w2, h2 = width // 2, height // 2
    graph = (f"color=c=red:s={w2}x{h2}:r=30[a];color=c=lime:s={w2}x{h2}:r=30[b];"
             f"color=c=blue:s={w2}x{h2}:r=30[c];color=c=white:s={w2}x{h2}:r=30[d];"
             "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack,format=yuv420p[v]")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-filter_complex", graph, "-map", "[v]", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-f", "h264", path], check=True, timeout=120)


def wait_for_screen(x, path, pred, seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        shot = x.screenshot(path)
        if pred(shot):
            return shot
        if time.monotonic() > deadline:
            raise Failure(f"{what} (screenshot {path})")
        time.sleep(0.3)


def tcp_case(args):
    x = Xvfb(1920, 1080)
    rx = None
    # Full screen on X is the window manager's job: a small one runs here
    # (its frame moves the window's content a little, well inside the
    # quadrants the checks sample).
    # The sanitizer builds preload a helper library of theirs; tools of the
    # system stay without it.
    plain = {k: v for k, v in receiver_env(x.display).items() if k != "LD_PRELOAD"}
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=plain, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: subprocess.run(["xprop", "-display", x.display, "-root", "_NET_SUPPORTING_WM_CHECK"],
                                          capture_output=True, text=True, env=plain).stdout.find("window id") >= 0,
                   60, "the window manager did not start")
        rx = start_receiver(args, x.display, args.workdir)
        rx.wait_for("ready")
        port = int(rx.wait_for("tcp-mirror-port"))
        # The window sits at (100, 30); on a 1080-line screen it may be
        # 1050 lines high: 1920 x 1080 becomes 1866 x 1050 (its right edge
        # is off the screen), 1080 x 2340 becomes 484 x 1050.
        for (w, h, rect, seconds) in ((1280, 720, (100, 30, 1280, 720), 60), (1920, 1080, (100, 30, 1866, 1050), 5),
                                      (1080, 2340, (100, 30, 484, 1050), 5)):
            clip = os.path.join(args.workdir, f"t{w}x{h}.h264")
            make_h264(clip, w, h, seconds)
            send = subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "h264",
                                     f"tcp://127.0.0.1:{port}"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    text=True)
            shot_path = os.path.join(args.workdir, f"tcp{w}x{h}.png")

            def shows(shot, r=rect):
                return all(near(c, WANT[n]) for n, c in quadrants_at(shot, r).items())
            shot = wait_for_screen(x, shot_path, shows, 30, f"{w}x{h}: the stream shows at {rect}")
            for name, colour in quadrants_at(shot, rect).items():
                check(near(colour, WANT[name]), f"{w}x{h}: {name} quadrant of the TCP mirror window at its place")
            check(not near(shot.px(rect[0] + rect[2] + 5, 30 + rect[3] // 2), WANT["green"]) or rect[0] + rect[2] >= 1915,
                  f"{w}x{h}: the window ends at x {rect[0] + rect[2]}")
            if w == 1280:
                # A key reaches the window that has the keyboard focus; the
                # window manager may hand the focus around while windows come
                # and go, so a key that went elsewhere is pressed again (F5
                # in full screen and Escape in a normal window do nothing).
                def press_until(keysym, size, what):
                    for _ in range(4):
                        check(press_key(x.display, "brisval", keysym) == 1, f"{what} pressed in the TCP mirror window")
                        deadline = time.monotonic() + 5
                        while time.monotonic() < deadline:
                            if shown_sizes(x.display, "brisval") == [size]:
                                return
                            time.sleep(0.2)
                    raise Failure(f"{what}: the window is {shown_sizes(x.display, 'brisval')}, not {size}")
                press_until(XK_F5, (1920, 1080), "F5")
                print("ok:", "F5: the window covers the screen", flush=True)
                full = (0, 0, 1920, 1080)
                wait_for_screen(x, os.path.join(args.workdir, "tcp-f5.png"),
                                lambda s: all(near(c, WANT[n]) for n, c in quadrants_at(s, full).items()), 15,
                                "F5: the picture fills the screen")
                print("ok:", "F5: the picture fills the screen", flush=True)
                press_until(XK_ESCAPE, (1280, 720), "Escape")
                print("ok:", "Escape: the window is back at its size, 1280 x 720", flush=True)
                # The sender stops here (its clip is long enough for the keys).
                send.terminate()
            _, err = send.communicate(timeout=120)
            check(send.returncode == 0 or w == 1280, f"ffmpeg streamed {w}x{h} to the TCP mirror ({err.strip()[-200:]})")
            wait_for_screen(x, os.path.join(args.workdir, f"tcp{w}x{h}-closed.png"),
                            lambda s, r=rect: not all(near(c, WANT[n]) for n, c in quadrants_at(s, r).items()), 30,
                            f"{w}x{h}: the window closes when the sender does")
            print("ok:", f"{w}x{h}: the window closed after the stream ended", flush=True)
        # An address that is not paired (nor loopback) is closed at once.
        stranger = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        stranger.bind((ADDR, 0))
        stranger.connect((ADDR, port))
        stranger.settimeout(5)
        try:
            closed = stranger.recv(1) == b""
        except ConnectionResetError:
            closed = True
        stranger.close()
        check(closed, "an unpaired address is refused")
        status = rx.stop()
        rx = None
        check(status == 0, "castreceiver stopped cleanly")
        run = Receiver.__new__(Receiver)
        run.out_path = os.path.join(args.workdir, "receiver.out")
        stats = run.item("tcp-mirror") or ""
        check("connections 3 " in stats and "refused-unpaired 1 " in stats, f"three streams shown, one refused: {stats}")
        print("figures: tcp-delay-ms", run.item("tcp-delay-ms"), flush=True)
    finally:
        if rx:
            rx.stop()
        wm.terminate()
        wm.wait(timeout=10)
        x.stop()


MAIN_TITLE = "Brisval投屏Player   castreceiver"


def start_window_manager(x):
    plain = {k: v for k, v in receiver_env(x.display).items() if k != "LD_PRELOAD"}
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=plain, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    wait_until(lambda: subprocess.run(["xprop", "-display", x.display, "-root", "_NET_SUPPORTING_WM_CHECK"],
                                      capture_output=True, text=True, env=plain).stdout.find("window id") >= 0,
               60, "the window manager did not start")
    return wm


def window_case(args):
    x = Xvfb(1920, 1080)
    wm = None
    try:
        wm = start_window_manager(x)
        maximised = lambda w, h: w >= 1900 and 900 <= h < 1080  # the frame's title bar takes some lines
        cases = (
            ("default: maximised", None, [], maximised),
            ("--fullscreen", None, ["--fullscreen"], lambda w, h: (w, h) == (1920, 1080)),
            ("--windowed", None, ["--windowed"], lambda w, h: (w, h) == (960, 540)),
            ("WindowMode=windowed", "windowed", [], lambda w, h: (w, h) == (960, 540)),
            ("WindowMode=windowed with --fullscreen", "windowed", ["--fullscreen"],
             lambda w, h: (w, h) == (1920, 1080)),
            ("WindowMode=fullscreen with --windowed", "fullscreen", ["--windowed"],
             lambda w, h: (w, h) == (960, 540)),
        )
        for n, (what, mode, extra, size_ok) in enumerate(cases):
            workdir = os.path.join(args.workdir, f"w{n}")
            os.makedirs(workdir, exist_ok=True)
            ini = os.path.join(workdir, "castreceiver.ini")
            with open(ini, "w") as f:
                f.write("[Config]\n" + (f"WindowMode={mode}\n" if mode else ""))
            rx = start_receiver(args, x.display, workdir, extra_args=["--config", ini] + extra)
            try:
                rx.wait_for("ready")
                url = rx.item("pairing")
                shown = []
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline:
                    shown = shown_geometries(x.display, MAIN_TITLE)
                    if len(shown) == 1 and size_ok(*shown[0][2:]):
                        break
                    time.sleep(0.3)
                check(len(shown) == 1 and size_ok(*shown[0][2:]), f"{what}: the main window is {shown}")
                # The picture follows the window: the QR code, readable, is
                # 300 / 1080 of the window's height on a side, in the left
                # column above the letter code (which starts at 730 / 1080).
                wx, wy, ww, wh = shown[0]
                qr_side = wh * 300 // 1080
                shot, qbox, text = None, None, ""
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline:
                    shot = x.screenshot(os.path.join(workdir, "screen.png"))
                    qbox = shot.box(wx, wy, wx + ww * 2 // 5, wy + wh * 2 // 3, white)
                    if qbox:
                        # Enlarged three times, as a camera held close sees
                        # the screen's pixels.
                        crop = os.path.join(workdir, "qr.png")
                        subprocess.run(["convert", shot.path, "-crop",
                                        f"{qbox[2] - qbox[0] + 41}x{qbox[3] - qbox[1] + 41}+{qbox[0] - 20}+{qbox[1] - 20}",
                                        "+repage", "-scale", "300%", crop], check=True, timeout=60)
                        text = subprocess.run(["zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", crop],
                                              capture_output=True, text=True, timeout=60).stdout.strip()
                        # A window manager resizes a maximised window after
                        # its first paint: wait for the picture of its size.
                        if text == url and qr_side * 7 // 8 <= qbox[2] - qbox[0] + 1 <= qr_side + 2:
                            break
                    time.sleep(0.5)
                check(text == url, f"{what}: zbarimg reads the pairing URL off the screen: {text!r}")
                # In a small window the code keeps whole pixels per module,
                # so it may be a little smaller than its square.
                qside = (qbox[2] - qbox[0] + 1, qbox[3] - qbox[1] + 1) if qbox else None
                check(qside and qside[0] == qside[1] and qr_side * 7 // 8 <= qside[0] <= qr_side + 2,
                      f"{what}: the QR code is about {qr_side} x {qr_side}: {qside}")
            finally:
                status = rx.stop()
            check(status == 0, f"{what}: castreceiver ends with status 0")
        both = subprocess.run([args.castreceiver, "--fullscreen", "--windowed"], capture_output=True, text=True,
                              env=receiver_env(), timeout=30)
        check(both.returncode == 2 and "exclude each other" in both.stderr,
              f"--fullscreen with --windowed is refused: {both.returncode} {both.stderr.strip()}")
    finally:
        if wm:
            wm.terminate()
            wm.wait(timeout=10)
        x.stop()


def headless_case(args):
    rx = start_receiver(args, None, args.workdir)
    try:
        rx.wait_for("ready")
        lines = rx.lines()
        check(rx.item("ready") == "headless", "runs headless without a display")
        desc = rx.item("description")
        check(desc and desc.startswith(f"http://{ADDR}:") and desc.endswith("/description.xml"),
              f"description URL: {desc}")
        check(rx.item("pairing") and rx.item("code"), "pairing URL and letter code printed")
        qr_lines = [l for l in lines if any(c in l for c in HALF_BLOCKS)]
        check(len(qr_lines) >= 30, f"QR code drawn in the terminal ({len(qr_lines)} lines)")
        check(len(set(len(l) for l in qr_lines)) == 1, "QR lines are of one width")
        # The description is served on the renderer's port.
        check("MediaRenderer" in fetch_text(desc), "the description document is served")
        remote = desc.rsplit("/", 1)[0] + "/Remote?url=x&token=y"
        check("扫描" in fetch_text(remote), "the renderer serves the page at /Remote")
    finally:
        status = rx.stop()
        check(status == 0, f"headless receiver stops cleanly: {status}")


def record_case(args):
    """--record DIR: a cast is recorded into a new file there that ffprobe
    reads back; a file of the same name already there is left alone."""
    rec_dir = os.path.join(args.workdir, "rec")
    os.makedirs(rec_dir, exist_ok=True)
    # The recording is named after the second the link opens: files with
    # the names of the next minute are already there and must stay as they are.
    now = time.time()
    taken = {}
    for k in range(60):
        name = time.strftime("%Y-%m-%d_%H-%M-%S.ts", time.localtime(now + k))
        taken[name] = b"an earlier recording %d" % k
        with open(os.path.join(rec_dir, name), "wb") as f:
            f.write(taken[name])
    rx = start_receiver(args, None, args.workdir, extra_args=["--record", rec_dir])
    try:
        rx.wait_for("ready")
        path = rx.item("recording")
        check(bool(path) and os.path.dirname(path) == rec_dir and os.path.basename(path) not in taken,
              f"recording into a file of its own: {path}")
        token = rx.item("pairing").split("token=", 1)[1].split("&", 1)[0]
        clip = os.path.join(args.workdir, "rec.mp4")
        make_clip(clip, 640, 360, seconds=4)
        send = subprocess.run([args.castsend, "--renderer", rx.item("description"), "--token", token, "--input", clip],
                              capture_output=True, text=True, timeout=90)
        check(send.returncode == 0, f"castsend paired and streamed: {send.stderr.strip()[-300:]}")
    finally:
        status = rx.stop()
    check(status == 0, f"castreceiver stopped cleanly: {status}")
    changed = []
    for name, content in taken.items():
        with open(os.path.join(rec_dir, name), "rb") as f:
            if f.read() != content:
                changed.append(name)
    check(not changed, f"the files already there are unchanged (changed: {changed})")
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                            "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", path],
                           capture_output=True, text=True, timeout=60)
    first = (probe.stdout.strip().splitlines() or [""])[0]
    fields = [f for f in first.split(",") if f]
    check(len(fields) == 4 and fields[:3] == ["h264", "640", "360"] and int(fields[3]) >= 60,
          f"the recording holds the cast: {probe.stdout.strip()} {probe.stderr.strip()[-200:]}")


def fetch_text(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read().decode("utf-8", "replace")


def startup_case(args):
    # The renderer takes 49152 first in a fresh namespace, so the first media port
    # candidate is 49153; holding it moves the receiver to 49157.
    held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    held.bind(("0.0.0.0", 49153))
    rx = start_receiver(args, None, args.workdir)
    try:
        rx.wait_for("ready")
        check(rx.item("media-port") == "49157", f"media port moves past a taken 49153: {rx.item('media-port')}")
    finally:
        rx.stop()
        held.close()
    # An address that is not ours: the renderer cannot start.
    bad = subprocess.run([args.castreceiver, "--ip", "10.201.9.9", "--headless",
                          "--runtime-dir", os.path.join(args.workdir, "run")],
                         env=receiver_env(), capture_output=True, text=True, timeout=60)
    check(bad.returncode == 1, f"renderer failure ends with status 1: {bad.returncode}")
    check("无法启动" in bad.stderr, f"and tells the user: {bad.stderr.strip()[-200:]}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case")
    p.add_argument("--castreceiver", required=True)
    p.add_argument("--castsend", required=True)
    p.add_argument("--workdir")
    args = p.parse_args()
    for tool in ("Xvfb", "xwd", "convert", "zbarimg", "ffmpeg", "openbox", "xprop"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed", flush=True)
            return 77
    keep = args.workdir is not None
    if not keep:
        args.workdir = tempfile.mkdtemp(prefix="app-e2e-")
    os.makedirs(args.workdir, exist_ok=True)
    cases = {
        "main1080": lambda: main_window_case(args, 1920, 1080),
        "main2160": lambda: main_window_case(args, 3840, 2160),
        "mirror": lambda: mirror_case(args),
        "headless": lambda: headless_case(args),
        "tcp": lambda: tcp_case(args),
        "window": lambda: window_case(args),
        "startup": lambda: startup_case(args),
        "record": lambda: record_case(args),
        "sessions": lambda: sessions_case(args),
    }
    try:
        cases[args.case]()
    except Failure as e:
        print("FAILED:", e, f"(files in {args.workdir})", flush=True)
        return 1
    if not keep:
        shutil.rmtree(args.workdir, ignore_errors=True)
    print("passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
