"""What the desktop tests share: an Xvfb screen, screenshots read as RGB,
and the few X11 calls a person's actions come down to (a key press, the
window manager's close message, a window's size), through libX11 itself."""
import ctypes
import os
import signal
import subprocess
import time


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("ok:", what, flush=True)


class Xvfb:
    """A private X server on a free display number; `prefix` runs it in a
    network namespace (its abstract socket lives there)."""

    def __init__(self, width, height, prefix=()):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            list(prefix) + ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=open(os.environ.get("XVFB_LOG", os.devnull), "w"))
        os.close(w)
        number = b""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip():
            self.stop()
            raise Failure("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def screenshot(self, path):
        # xwd fails now and then while windows come and go under it (a
        # window it walks may vanish mid-read); a few tries.
        for attempt in range(5):
            xwd = subprocess.run(["xwd", "-root", "-silent", "-display", self.display], capture_output=True,
                                 timeout=30)
            if xwd.returncode == 0:
                break
            if self.proc.poll() is not None:
                raise Failure(f"Xvfb ended ({self.proc.returncode})")
            time.sleep(0.5)
        else:
            raise Failure(f"xwd failed: {xwd.stderr.decode(errors='replace').strip()[-300:]}")
        subprocess.run(["convert", "xwd:-", path], input=xwd.stdout, check=True, timeout=60)
        return Image(path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Receiver:
    """castreceiver as a child (`argv` may start with a namespace prefix),
    its standard output read line by line."""

    def __init__(self, argv, env, workdir):
        self.out_path = os.path.join(workdir, "receiver.out")
        self.err_path = os.path.join(workdir, "receiver.err")
        self.out = open(self.out_path, "w")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen(list(argv), env=env, stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL)

    def lines(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def item(self, key):
        for line in self.lines():
            if line.startswith(key + " ") or line == key:
                return line[len(key) + 1:]
        return None

    def wait_for(self, key, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            value = self.item(key)
            if value is not None:
                return value
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise Failure(f"castreceiver did not print '{key}' (exit {self.proc.poll()}): "
                      + open(self.err_path).read()[-2000:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise Failure("castreceiver did not stop on SIGTERM within 30 s")
        self.out.close()
        self.err.close()
        return self.proc.returncode


class Image:
    """A screenshot as RGB rows."""

    def __init__(self, path):
        self.path = path
        size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True,
                              timeout=60).stdout.split()
        self.width, self.height = int(size[0]), int(size[1])
        self.data = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True,
                                   timeout=60).stdout
        if len(self.data) < self.width * self.height * 3:
            raise Failure("short screenshot")

    def px(self, x, y):
        i = (y * self.width + x) * 3
        return self.data[i], self.data[i + 1], self.data[i + 2]

    def box(self, x0, y0, x1, y1, pred):
        """Bounding box (left, top, right, bottom) of the pixels within the
        rectangle for which pred(r, g, b) holds; None when there are none."""
        left = top = 10**9
        right = bottom = -1
        for y in range(max(0, y0), min(self.height, y1)):
            row = y * self.width * 3
            for x in range(max(0, x0), min(self.width, x1)):
                i = row + x * 3
                if pred(self.data[i], self.data[i + 1], self.data[i + 2]):
                    left, top = min(left, x), min(top, y)
                    right, bottom = max(right, x), max(bottom, y)
        return None if right < 0 else (left, top, right, bottom)


class XKeyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("root", ctypes.c_ulong),
                ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("x_root", ctypes.c_int), ("y_root", ctypes.c_int), ("state", ctypes.c_uint),
                ("keycode", ctypes.c_uint), ("same_screen", ctypes.c_int)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xkey", XKeyEvent), ("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def press_key(display, title, keysym):
    """Sends a key press and release to the shown windows named `title`
    (found anywhere in the tree: a window manager reparents them); how many
    got it."""
    return _shown_windows(display, title, "key", keysym)


def shown_sizes(display, title):
    """(width, height) of each shown window named `title`."""
    return _shown_windows(display, title, "size", None)


def shown_geometries(display, title):
    """(x, y, width, height) on the screen of each shown window named
    `title`."""
    return _shown_windows(display, title, "geometry", None)


def close_window(display, title):
    """Sends WM_DELETE_WINDOW, as a window manager does for its close
    button, to each shown window named `title`; how many got it."""
    return _shown_windows(display, title, "close", None)


def _shown_windows(display, title, what, keysym):
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XKeysymToKeycode.restype = ctypes.c_ubyte
    x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                        ctypes.POINTER(ctypes.c_ulong)]
    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        raise Failure(f"cannot open display {display}")

    def windows(parent, depth=0):
        root_ret, up = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        if not x.XQueryTree(dpy, parent, ctypes.byref(root_ret), ctypes.byref(up), ctypes.byref(children),
                            ctypes.byref(count)):
            return []
        found = [children[i] for i in range(count.value)]
        if children:
            x.XFree(children)
        return found + ([w for c in found for w in windows(c, depth + 1)] if depth < 3 else [])

    try:
        root = x.XDefaultRootWindow(dpy)
        sent = 0
        sizes = []
        for win in windows(root):
            name = ctypes.c_char_p()
            named = x.XFetchName(dpy, win, ctypes.byref(name)) and name.value == title.encode()
            if name:
                x.XFree(name)
            attrs = XWindowAttributes()
            if not named or not x.XGetWindowAttributes(dpy, win, ctypes.byref(attrs)) or attrs.map_state != 2:
                continue
            if what == "size":
                sizes.append((attrs.width, attrs.height))
                continue
            if what == "geometry":
                sx, sy, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
                x.XTranslateCoordinates(dpy, win, root, 0, 0, ctypes.byref(sx), ctypes.byref(sy), ctypes.byref(child))
                sizes.append((sx.value, sy.value, attrs.width, attrs.height))
                continue
            if what == "close":
                ev = XEvent()
                ev.xclient.type = 33  # ClientMessage
                ev.xclient.window = win
                ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
                ev.xclient.format = 32
                ev.xclient.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
                x.XSendEvent(dpy, win, 0, 0, ctypes.byref(ev))
                sent += 1
                continue
            # The keyboard focus first, as a click into the window gives it:
            # SDL hands keys to the window that has the focus.
            x.XSetInputFocus(dpy, win, 2, 0)  # RevertToParent, CurrentTime
            x.XSync(dpy, 0)
            time.sleep(0.3)
            for kind in (2, 3):  # KeyPress, KeyRelease
                ev = XEvent()
                ev.xkey.type = kind
                ev.xkey.window = win
                ev.xkey.root = root
                ev.xkey.same_screen = 1
                ev.xkey.keycode = x.XKeysymToKeycode(dpy, keysym)
                x.XSendEvent(dpy, win, 1, 1 if kind == 2 else 2, ctypes.byref(ev))
            sent += 1
        x.XFlush(dpy)
        return sizes if what in ("size", "geometry") else sent
    finally:
        x.XCloseDisplay(dpy)


XK_F5, XK_ESCAPE = 0xFFC2, 0xFF1B


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p)]  # the fields read here; more follow


class Sampler:
    """Reads single pixels of the screen and the map state of windows through
    one X connection of its own: a few milliseconds a look, fast enough to
    catch a picture that stays up for a tenth of a second (a screenshot with
    xwd takes longer than that)."""

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetPixel.restype = ctypes.c_ulong
        x.XGetPixel.argtypes = [ctypes.POINTER(XImage), ctypes.c_int, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failure(f"cannot open display {display}")
        self.root = x.XDefaultRootWindow(self.dpy)

    def windows_named(self, title, parent=None, depth=0):
        """Every window named `title`, shown or not."""
        x, found = self.x, []
        parent = self.root if parent is None else parent
        root_ret, up = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        if not x.XQueryTree(self.dpy, parent, ctypes.byref(root_ret), ctypes.byref(up), ctypes.byref(children),
                            ctypes.byref(count)):
            return []
        kids = [children[i] for i in range(count.value)]
        if children:
            x.XFree(children)
        for win in kids:
            name = ctypes.c_char_p()
            if x.XFetchName(self.dpy, win, ctypes.byref(name)) and name.value == title.encode():
                found.append(win)
            if name:
                x.XFree(name)
            if depth < 3:
                found += self.windows_named(title, win, depth + 1)
        return found

    def viewable(self, win):
        attrs = XWindowAttributes()
        return bool(self.x.XGetWindowAttributes(self.dpy, win, ctypes.byref(attrs))) and attrs.map_state == 2

    def px(self, x0, y0):
        """(r, g, b) of one screen pixel (a 24-bit TrueColor screen)."""
        image = self.x.XGetImage(self.dpy, self.root, x0, y0, 1, 1, 0xFFFFFFFF, 2)  # AllPlanes, ZPixmap
        if not image:
            raise Failure("XGetImage failed")
        try:
            p = self.x.XGetPixel(image, 0, 0)
        finally:
            self.x.XFree(image.contents.data)
            self.x.XFree(image)
        return (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF

    def close(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None
