#!/usr/bin/env python3
"""Loss-resilience figures: castsend streams to kvrecv on loopback under
seeded impairments (resent packets are impaired too) and the share of
access units that arrive intact is printed per profile and seed, with the
request traffic and latency it cost. The stream's last unit is reported
apart: no later packet can reveal a loss at its end. Not a test: it asserts nothing and
takes about a minute per run.

    figures.py --castsend PATH --kvrecv PATH [--seconds 60] [--seeds 1,2,3]
               [--profiles NAME,...] [--buffer-ms 300|auto]

Profiles: random3, random5, random10, burst2x8, random20, and latency0 (5 %
random loss with the jitter buffer off, for the latency it adds).
"""
import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

PROFILES = {
    "random3": (["--loss", "3"], None),
    "random5": (["--loss", "5"], None),
    "random10": (["--loss", "10"], None),
    "burst2x8": (["--loss", "2", "--burst", "8"], None),
    "random20": (["--loss", "20"], None),
    "latency0": (["--loss", "5"], 0),
}


def one(args, profile, seed):
    impair, buffer_ms = PROFILES[profile]
    buffer_ms = args.buffer_ms if buffer_ms is None else buffer_ms
    with tempfile.TemporaryDirectory(prefix="kv-fig-") as tmp:
        run = e2e.stream(args, ["--testsrc", "1280x720@30", "--seed", str(seed)] + impair,
                         ["--nack", "1", "--buffer-ms", str(buffer_ms)], seconds=args.seconds, workdir=tmp)
    good, wrong = run.intact()
    # The stream's last unit has no later packet to reveal a loss at its end
    # (a live stream always has one), so it is reported apart.
    judged = run.manifest[:-1]
    last_ok = bool(run.manifest) and run.manifest[-1][0] in good
    bad = [pts for pts, _, _ in judged if pts not in good]
    run.print_not_intact(bad, 30)
    t = run.totals
    sent = len(judged)
    return {
        "intact": 100.0 * (sent - len(bad)) / sent if sent else 0.0,
        "units": sent,
        "bad": len(bad),
        "last_ok": last_ok,
        "wrong": len(wrong),
        "records_per_s": t.get("request_records_sent", 0) / args.seconds,
        "reasks": t.get("nack_reasks", 0),
        "ahead": t.get("nack_asked_ahead", 0),
        "given_up": t.get("nack_given_up", 0),
        "left_to_fec": t.get("gaps_left_to_fec", 0),
        "throttled": t.get("nack_reasks_throttled", 0),
        "requested": t.get("nack_requested", 0),
        "received": t.get("nack_received", 0),
        "p50": t.get("latency_ms", {}).get("median", 0.0),
        "p99": t.get("latency_ms", {}).get("p99", 0.0),
        "dropped": run.sender.get("dropped", 0),
        "datagrams": run.sender.get("datagrams", 0),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--castsend", required=True)
    ap.add_argument("--kvrecv", required=True)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seeds", default="1,2,3")
    ap.add_argument("--profiles", default="random5,random10,burst2x8,random20,latency0")
    ap.add_argument("--buffer-ms", default="300", help="milliseconds, or auto")
    args = ap.parse_args()
    seeds = [int(s) for s in args.seeds.split(",")]
    rows = []
    for profile in args.profiles.split(","):
        results = []
        for seed in seeds:
            r = one(args, profile, seed)
            results.append(r)
            line = ("%-9s seed %d: %7.3f %% intact (%d of %d damaged or missing, %d differ; last unit %s), "
                    "%d datagrams, %d dropped, "
                    "asked %d, back %d, asked again %d, asked ahead %d, given up %d, throttled %d, left to FEC %d, %.1f request records/s, "
                    "latency p50 %.1f p99 %.1f ms" % (profile, seed, r["intact"], r["bad"], r["units"], r["wrong"],
                                                      "intact" if r["last_ok"] else "damaged",
                                                      r["datagrams"], r["dropped"], r["requested"], r["received"],
                                                      r["reasks"], r["ahead"], r["given_up"], r["throttled"], r["left_to_fec"],
                                                      r["records_per_s"],
                                                      r["p50"], r["p99"]))
            print(line, flush=True)
        units = sum(r["units"] for r in results)
        bad = sum(r["bad"] for r in results)
        rows.append((profile, 100.0 * (units - bad) / units if units else 0.0, min(r["intact"] for r in results),
                     statistics.mean(r["records_per_s"] for r in results),
                     statistics.median(r["p50"] for r in results), max(r["p99"] for r in results)))
    print("\n| profile | units intact, all seeds | worst seed | request records/s | latency p50 | latency p99 (worst) |")
    print("|---|---|---|---|---|---|")
    for name, all_pct, worst, rps, p50, p99 in rows:
        print("| %s | %.3f %% | %.3f %% | %.1f | %.1f ms | %.1f ms |" % (name, all_pct, worst, rps, p50, p99))
    return 0


if __name__ == "__main__":
    sys.exit(main())
