#!/usr/bin/env python3
"""A phone's whole flow against castreceiver, across network namespaces.

  phone_e2e.py CASE --castreceiver BIN --castsend BIN [--workdir DIR]

Three namespaces on one bridge (a home network): the receiver (10.203.0.1),
a phone (10.203.0.2) and a stranger that never paired (10.203.0.3). The phone
is castsend --discover --token: it finds the receiver by SSDP, pairs with the
token the receiver printed, asks for the media port, pushes the mirror item
and streams.

Cases:
  headless  castreceiver without a display; the phone streams while the
            stranger streams to the same media port: the phone's pictures
            are decoded, every stranger datagram is refused and counted, no
            report ever goes to the stranger; the phone's end sends Stop
  window    castreceiver on a private Xvfb screen: the phone's push shows
            the mirror window; closing the window (WM_DELETE_WINDOW, as a
            window manager sends it) makes the phone exit on
            "eventStopByUser"

Exit status 0 passed, 1 failed, 77 when root, namespaces or a tool is missing.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from desktop import Failure, Receiver, Xvfb, check, close_window

RCV, PHONE, STRANGER = "10.203.0.1", "10.203.0.2", "10.203.0.3"


def sh(*argv, check_rc=True):
    r = subprocess.run(argv, capture_output=True, text=True)
    if check_rc and r.returncode != 0:
        raise Failure(f"{' '.join(argv)}: {r.stderr.strip()}")
    return r


class Network:
    """The three namespaces; removed again by close()."""

    def __init__(self):
        tag = str(os.getpid() % 100000)
        self.rcv, self.phone, self.stranger = "kvprcv" + tag, "kvpphn" + tag, "kvpstr" + tag
        self.made = []
        try:
            for ns in (self.rcv, self.phone, self.stranger):
                sh("ip", "netns", "add", ns)
                self.made.append(ns)
                sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "-n", self.rcv, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
            sh("ip", "-n", self.rcv, "addr", "add", RCV + "/24", "dev", "br0")
            sh("ip", "-n", self.rcv, "link", "set", "br0", "up")
            for ns, ip, short in ((self.phone, PHONE, "p"), (self.stranger, STRANGER, "s")):
                outer, inner = f"kv{short}o{tag}", f"kv{short}i{tag}"
                sh("ip", "link", "add", outer, "type", "veth", "peer", "name", inner)
                sh("ip", "link", "set", outer, "netns", self.rcv)
                sh("ip", "link", "set", inner, "netns", ns)
                sh("ip", "-n", self.rcv, "link", "set", outer, "master", "br0")
                sh("ip", "-n", self.rcv, "link", "set", outer, "up")
                sh("ip", "-n", ns, "addr", "add", ip + "/24", "dev", inner)
                sh("ip", "-n", ns, "link", "set", inner, "up")
                sh("ip", "-n", ns, "route", "add", "239.0.0.0/8", "dev", inner)
            sh("ip", "-n", self.rcv, "route", "add", "239.0.0.0/8", "dev", "br0")
        except Failure:
            self.close()
            raise

    def run_in(self, ns, argv):
        return ["ip", "netns", "exec", ns] + list(argv)

    def close(self):
        for ns in self.made:
            sh("ip", "netns", "del", ns, check_rc=False)
        self.made = []


def start_receiver(net, binary, workdir, env):
    run_dir = os.path.join(workdir, "run")
    os.makedirs(run_dir, exist_ok=True)
    return Receiver(net.run_in(net.rcv, [binary, "--ip", RCV, "--runtime-dir", run_dir]), env, workdir)


def token_of(pairing_url):
    for part in pairing_url.split("?", 1)[-1].split("&"):
        if part.startswith("token="):
            return part[len("token="):]
    raise Failure(f"no token in the pairing URL {pairing_url}")


def totals(output):
    for line in reversed(output.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    raise Failure("castsend printed no totals: " + output[-500:])


def env_for(display=None, extra=None):
    env = dict(os.environ)
    for key in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(key, None)
    if display:
        env["DISPLAY"] = display
    env.setdefault("SDL_AUDIODRIVER", "dummy")
    env.update(extra or {})
    return env


# ---- Cases -------------------------------------------------------------------

# Runs inside a namespace: one SOAP action on a service of the receiver,
# found through its description; prints the answer's body.
SOAP_SCRIPT = r"""
import re, sys, urllib.request
desc_url, service, action, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
desc = urllib.request.urlopen(desc_url, timeout=10).read().decode()
for block in re.findall(r"<service>(.*?)</service>", desc, re.S):
    kind = re.search(r"<serviceType>(.*?)</serviceType>", block).group(1)
    if ":" + service + ":" in kind:
        control = re.search(r"<controlURL>(.*?)</controlURL>", block).group(1)
        break
base = desc_url.rsplit("/", 1)[0] + "/"
url = control if control.startswith("http") else base + control.lstrip("/")
body = "".join("<%s>%s</%s>" % (args[i], args[i + 1], args[i]) for i in range(0, len(args), 2))
envelope = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:%s xmlns:u="%s">%s</u:%s>'
            '</s:Body></s:Envelope>' % (action, kind, body, action))
req = urllib.request.Request(url, data=envelope.encode(), method="POST", headers={
    "Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#%s"' % (kind, action)})
try:
    print(urllib.request.urlopen(req, timeout=10).read().decode())
except urllib.error.HTTPError as e:
    print("HTTP", e.code, e.read().decode())
"""


def soap(net, ns, desc_url, service, action, *args):
    r = subprocess.run(net.run_in(ns, [sys.executable, "-c", SOAP_SCRIPT, desc_url, service, action] + list(args)),
                       capture_output=True, text=True, timeout=60)
    return r.stdout + r.stderr


def phone_args(args, net, token, seconds):
    return net.run_in(net.phone, [args.castsend, "--discover", "--token", token, "--testsrc", "640x360@30",
                                  "--seconds", str(seconds)])


def headless_case(args, net):
    rx = start_receiver(net, args.castreceiver, args.workdir, env_for())
    try:
        rx.wait_for("ready")
        token = token_of(rx.item("pairing"))
        port = int(rx.item("media-port"))
        # The stranger starts first and goes on past the phone's stream.
        stranger = subprocess.Popen(
            net.run_in(net.stranger, [args.castsend, "--to", f"{RCV}:{port}", "--testsrc", "320x240@30",
                                      "--seconds", "9"]),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1)
        phone = subprocess.run(phone_args(args, net, token, 5), capture_output=True, text=True, timeout=120)
        out_s, err_s = stranger.communicate(timeout=120)
        print(phone.stdout[-600:], phone.stderr[-600:], flush=True)
        check(phone.returncode == 0, f"the phone cast and exited 0 ({phone.returncode}: {phone.stderr.strip()[-300:]})")
        lines = phone.stdout.splitlines()
        for want in ("renderer http://" + RCV, "paired " + PHONE, f"media-port {port}", "mirror-start", "stop-sent"):
            check(any(l.startswith(want) for l in lines), f"the phone printed '{want}'")
        sent = totals(phone.stdout)
        strange = totals(out_s)
        check(stranger.returncode == 0 and strange["datagrams"] > 1000,
              f"the stranger streamed {strange['datagrams']} datagrams ({err_s.strip()[-200:]})")
        check(sent["received"] > 0, f"the receiver reported to the phone ({sent['received']} reports)")
        check(strange["received"] == 0, "no report ever went to the stranger: the peer never moved to it")
        # The phone is paired now; with no player in a headless receiver the
        # volume reads as a fresh player's would.
        desc = rx.item("description")
        volume = soap(net, net.phone, desc, "RenderingControl", "GetVolume", "InstanceID", "0", "Channel", "Master")
        check("<CurrentVolume>100</CurrentVolume>" in volume, f"GetVolume answers 100 without a player: {volume[-300:]}")
        refused = soap(net, net.stranger, desc, "RenderingControl", "GetVolume", "InstanceID", "0", "Channel", "Master")
        check("HTTP 500" in refused and "401" in refused, f"the stranger may not ask: {refused[-200:]}")
    finally:
        status = rx.stop()
    check(status == 0, f"castreceiver stopped cleanly ({status})")
    decoded = int(rx.item("decoded-pictures") or -1)
    refused = int(rx.item("refused-datagrams") or -1)
    check(decoded >= sent["video_frames"] * 0.95,
          f"the phone's pictures were decoded: {decoded} of {sent['video_frames']}")
    check(decoded <= sent["video_frames"], "and only the phone's")
    # Every datagram the stranger sent was refused (the bridge loses none);
    # a handful may still be queued when the receiver stops.
    check(strange["datagrams"] * 0.98 <= refused <= strange["datagrams"],
          f"the stranger's datagrams were refused and counted: {refused} of {strange['datagrams']}")
    print(f"figures: stranger sent {strange['datagrams']}, refused {refused}, phone frames {sent['video_frames']},"
          f" decoded {decoded}", flush=True)


def window_case(args, net):
    xvfb = Xvfb(1280, 720, net.run_in(net.rcv, []))
    rx = None
    try:
        rx = start_receiver(net, args.castreceiver, args.workdir, env_for(xvfb.display))
        check(rx.wait_for("ready") == "windows", "castreceiver runs with its windows")
        token = token_of(rx.item("pairing"))
        phone_out = os.path.join(args.workdir, "phone.out")
        with open(phone_out, "w") as f:
            phone = subprocess.Popen(phone_args(args, net, token, 60), stdout=f, stderr=subprocess.STDOUT, text=True)

        def printed(line):
            with open(phone_out, encoding="utf-8", errors="replace") as f:
                return line in f.read().splitlines()

        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and phone.poll() is None and not printed("mirror-start"):
            time.sleep(0.2)
        check(printed("mirror-start"), "the phone's push started the mirror")
        time.sleep(2)  # pictures on screen
        check(phone.poll() is None, "the phone is still streaming when the window is closed")
        # From inside the receiver's namespace, where the X server's
        # abstract socket lives.
        closer = subprocess.run(net.run_in(net.rcv, [sys.executable, os.path.abspath(__file__), "close-window",
                                                     xvfb.display, "brisval"]),
                                capture_output=True, text=True, timeout=60)
        check(closer.returncode == 0 and closer.stdout.strip() == "1",
              f"the mirror window got WM_DELETE_WINDOW ({closer.stdout.strip()} {closer.stderr.strip()[-300:]})")
        try:
            phone.wait(timeout=30)
        except subprocess.TimeoutExpired:
            phone.kill()
            phone.wait()
            raise Failure("the phone did not end within 30 s of the window closing")
        out = open(phone_out, encoding="utf-8", errors="replace").read()
        check(phone.returncode == 0, f"the phone exited 0 ({phone.returncode})")
        check("stopped-by-receiver" in out.splitlines(), "the phone ended on eventStopByUser")
        check(totals(out)["seconds"] < 50, "long before its 60 s were up")
    finally:
        if rx:
            status = rx.stop()
            check(status == 0, f"castreceiver stopped cleanly ({status})")
        xvfb.stop()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "close-window":
        print(close_window(sys.argv[2], sys.argv[3]), flush=True)
        return 0
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=("headless", "window"))
    p.add_argument("--castreceiver", required=True)
    p.add_argument("--castsend", required=True)
    p.add_argument("--workdir")
    args = p.parse_args()
    if os.geteuid() != 0:
        print("skipped: network namespaces need root", flush=True)
        return 77
    for tool in ("ip", "Xvfb"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed", flush=True)
            return 77
    keep = args.workdir is not None
    if not keep:
        args.workdir = tempfile.mkdtemp(prefix="phone-e2e-")
    os.makedirs(args.workdir, exist_ok=True)
    try:
        net = Network()
    except Failure as e:
        print("skipped: cannot make the namespaces:", e, flush=True)
        return 77
    try:
        (headless_case if args.case == "headless" else window_case)(args, net)
    except Failure as e:
        print("FAILED:", e, f"(files in {args.workdir})", flush=True)
        return 1
    finally:
        net.close()
    if not keep:
        shutil.rmtree(args.workdir, ignore_errors=True)
    print("passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
