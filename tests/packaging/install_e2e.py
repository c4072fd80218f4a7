#!/usr/bin/env python3
"""The installed receiver: `cmake --install` into a temporary prefix, then
the installed castreceiver's --help, and a headless start with HOME and the
XDG variables pointing into a temporary directory. It must print "ready",
serve its description, write qrcode.bmp into $XDG_RUNTIME_DIR/castreceiver
and write nothing into the prefix. Also: the manual pages render without
warnings, and the desktop entry passes desktop-file-validate when that tool
is installed.

Run inside scripts/netns-run (the renderer multicasts):

    netns-run --addr 10.201.0.1 -- install_e2e.py --build-dir BUILD --ip 10.201.0.1

Exit status 0 when every check passed, 1 when one failed.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

FAILURES = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def listing(root):
    """Every path under root with its size and modification time."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            out[os.path.relpath(path, root)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


class Receiver:
    """castreceiver with its standard output read line by line."""

    def __init__(self, argv, env, cwd):
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, text=True, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_for(self, key, limit_s=60):
        deadline = time.monotonic() + limit_s
        with self.cond:
            while True:
                for line in self.lines:
                    if line is None:
                        return None
                    if line == key or line.startswith(key + " "):
                        return line[len(key):].strip()
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=10)
        return self.proc.returncode, self.proc.stderr.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--ip", required=True)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="kvinstall") as tmp:
        prefix = os.path.join(tmp, "prefix")
        r = subprocess.run(["cmake", "--install", args.build_dir, "--prefix", prefix], capture_output=True, text=True)
        check(r.returncode == 0, "cmake --install into a temporary prefix (%s)" % r.stderr.strip()[-300:])
        if r.returncode != 0:
            return 1
        installed = set(files_under(prefix))
        for f in ["bin/castreceiver", "bin/castsend", "bin/kvrecv",
                  "share/castreceiver/web/AVTransport_scpd.xml", "share/castreceiver/web/Remote/index.html",
                  "share/castreceiver/assets/background.bmp", "share/applications/castreceiver.desktop",
                  "share/icons/hicolor/scalable/apps/castreceiver.svg", "lib/systemd/user/castreceiver.service",
                  "share/man/man1/castreceiver.1.gz", "share/man/man1/castsend.1.gz", "share/man/man1/kvrecv.1.gz",
                  "share/doc/castreceiver/changelog.gz", "share/doc/castreceiver/copyright"]:
            check(f in installed, "installed " + f)

        for page in ["castreceiver.1.gz", "castsend.1.gz", "kvrecv.1.gz"]:
            r = subprocess.run(["man", "--warnings", "-l", os.path.join(prefix, "share/man/man1", page)],
                               capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
            check(r.returncode == 0 and r.stderr.strip() == "" and len(r.stdout) > 200,
                  "man -l %s renders without warnings (%s)" % (page, r.stderr.strip()[:200]))
        if shutil.which("desktop-file-validate"):
            r = subprocess.run(["desktop-file-validate",
                                os.path.join(prefix, "share/applications/castreceiver.desktop")],
                               capture_output=True, text=True)
            check(r.returncode == 0 and r.stdout.strip() == "", "desktop-file-validate: " + r.stdout.strip())
        else:
            print("skip  desktop-file-validate is not installed", flush=True)

        # A fake session: home, XDG directories and a working directory, all
        # temporary; the prefix is compared before and after.
        home = os.path.join(tmp, "home")
        xdg = {name: os.path.join(tmp, name.lower()) for name in
               ["XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"]}
        for d in [home] + list(xdg.values()):
            os.makedirs(d, mode=0o700)
        os.makedirs(os.path.join(xdg["XDG_CONFIG_HOME"], "castreceiver"))
        with open(os.path.join(xdg["XDG_CONFIG_HOME"], "castreceiver", "castreceiver.ini"), "w") as f:
            f.write("[Config]\nBufferTime=200\n")
        cwd = os.path.join(tmp, "cwd")
        os.makedirs(cwd)
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k not in
               ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(xdg)
        env["HOME"] = home
        program = os.path.join(prefix, "bin/castreceiver")

        before = listing(prefix)
        # Every program: --help on standard output with its options, --version,
        # and a wrong value named on standard error.
        for name, option, wrong in [("castreceiver", "--runtime-dir", "--port=0"),
                                    ("castsend", "--fec-ratio", "--fec-group=7"),
                                    ("kvrecv", "--buffer-ms", "--log=loud")]:
            exe = os.path.join(prefix, "bin", name)
            r = subprocess.run([exe, "--help"], capture_output=True, text=True, env=env, cwd=cwd)
            check(r.returncode == 0 and option in r.stdout and "--version" in r.stdout and r.stderr == "",
                  "%s --help lists its options on standard output, status 0" % name)
            r = subprocess.run([exe, "--version"], capture_output=True, text=True, env=env, cwd=cwd)
            check(r.returncode == 0 and r.stdout.startswith(name + " 1."), "%s --version: %r" % (name, r.stdout))
            r = subprocess.run([exe, wrong], capture_output=True, text=True, env=env, cwd=cwd)
            check(r.returncode != 0 and wrong.split("=")[1] in r.stderr and wrong.split("=")[0] in r.stderr,
                  "%s %s is refused naming the value: %s" % (name, wrong, r.stderr.strip()[:160]))

        rx = Receiver([program, "--headless", "--ip", args.ip, "--name=Installed receiver", "--port", "40000"],
                      env, cwd)
        ready = rx.wait_for("ready")
        check(ready == "headless", "installed castreceiver starts headless (ready %r)" % ready)
        desc_url = rx.wait_for("description")
        body = b""
        if desc_url:
            try:
                with urllib.request.urlopen(desc_url, timeout=10) as resp:
                    body = resp.read()
            except OSError as e:
                print("      description: %s" % e, flush=True)
        check(b"MediaRenderer" in body and "Installed receiver".encode() in body,
              "serves its description with the --name at %s" % desc_url)
        check(rx.wait_for("media-port") == "40000", "--port fixes the media port")
        runtime = os.path.join(xdg["XDG_RUNTIME_DIR"], "castreceiver")
        check(os.path.isfile(os.path.join(runtime, "qrcode.bmp")), "qrcode.bmp in $XDG_RUNTIME_DIR/castreceiver")
        check(os.path.isfile(os.path.join(runtime, "web", "description.xml")),
              "description document in $XDG_RUNTIME_DIR/castreceiver/web")
        status, err = rx.stop()
        check(status == 0, "stops with status 0 on SIGTERM (%s)" % err.strip()[-300:])
        check(listing(prefix) == before, "nothing written into the prefix")
        check(files_under(cwd) == [], "nothing written into the working directory")
        check(files_under(home) == [], "nothing written into HOME outside the XDG directories")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
