#!/usr/bin/env python3
"""`tarn get` of one big file against clients that open one connection (curl) and eight
(aria2c), in one run: the clients take turns, each round in another order, and each figure is
the median of --runs. Every client writes the same file into the same directory, which must
then hold that file alone, at its full size, and the first file each client fetches must be
byte for byte the first one fetched in that part.

  paced    the host holds each connection to --pace bytes a second and serves --paced-size
           bytes: tarn (its own number of connections, then TARN_CONNECTIONS=1), curl -s -o and
           aria2c -x8 -s8; wall times, and how many times faster than curl and aria2c tarn is
  unpaced  the host sends as fast as the socket takes (--size bytes): tarn (its own number,
           then TARN_CONNECTIONS=1) and curl; wall and CPU (user + system of the process)
  memory   tarn's peak resident memory with TARN_CONNECTIONS=8, once for each of --memory-sizes

Over plain HTTP (a GetWorld: --harness, --sandbox, --file-host) all three run; with --isolated
(inside tools/sandbox/run-isolated: --tarn, --sandbox) the paced part runs over HTTPS, the
sandbox serving the file and the clients trusting its CA. With --baseline (another build's
tarn_harness) that build's tarn takes its turns too in the paced and unpaced parts, and each
part ends with this tarn's time over the baseline's: what a change costs, in the same run."""
import argparse, os, shutil, statistics, subprocess, sys

from get_bench import timed, timed_shown
from get_world import GET, GetWorld, IsolatedWorld, add_arguments

NAME = "yolov6l.zip"  # what `tarn get` with GET names the file; the others are told to
MIB = 1 << 20


class Client:
    """One way of fetching the file: a label, and how to run it into a directory."""

    def __init__(self, label, run):
        self.label, self.run = label, run


def tarn(world, connections=None, program=None, name="tarn get"):
    env = dict(world.env)
    env.pop("TARN_CONNECTIONS", None)
    if connections is not None:
        env["TARN_CONNECTIONS"] = str(connections)
    label = name + (f", TARN_CONNECTIONS={connections}" if connections else "")
    argv = [program] if program else world.tarn
    return Client(label, lambda d, t: timed_shown(argv + GET + [d], env, timeout=t))


def baseline(world, a):
    """The baseline build's tarn, when one is given: its default and its single stream."""
    if not getattr(a, "baseline", None):
        return []
    return [tarn(world, None, a.baseline, "baseline"), tarn(world, 1, a.baseline, "baseline")]


def against_baseline(wall, clients):
    """This tarn's wall time over the baseline's, for each of the two ways tarn ran."""
    for mine, theirs in zip(clients[:2], clients[-2:]):
        print(f"  {mine.label:<28} tarn/baseline {wall[mine.label] / wall[theirs.label]:5.2f}x"
              "  (wall, about 1.00: unchanged)")


def curl(world):
    ca = ["--cacert", world.ca] if world.ca else []
    return Client("curl -s -o",
                  lambda d, t: timed(["curl", "-s"] + ca + ["-o", os.path.join(d, NAME),
                                                            world.url], timeout=t))


def aria2c(world):
    ca = [f"--ca-certificate={world.ca}"] if world.ca else []
    argv = ["aria2c", "-x8", "-s8", "-k1M", "--file-allocation=none", "-q", "--no-conf",
            "--async-dns=false"] + ca
    return Client("aria2c -x8 -s8",
                  lambda d, t: timed(argv + ["-d", d, "-o", NAME, world.url], timeout=t))


def race(clients, size, runs, scratch, timeout):
    """Each client `runs` times, in turns; returns each one's (wall, cpu, peak MiB) per run."""
    dl, reference = os.path.join(scratch, "dl"), os.path.join(scratch, "reference")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(dl)
    results = {c.label: [] for c in clients}
    checked = set()
    for i in range(runs):
        for c in clients[i % len(clients):] + clients[:i % len(clients)]:
            results[c.label].append(c.run(dl, timeout))
            left = sorted(os.listdir(dl))
            target = os.path.join(dl, NAME)
            if left != [NAME] or os.path.getsize(target) != size:
                got = os.path.getsize(target) if NAME in left else 0
                sys.exit(f"{c.label} left {left} in {dl} ({NAME}: {got} bytes, not {size})")
            if not os.path.exists(reference):
                os.rename(target, reference)
            elif c.label not in checked and subprocess.run(["cmp", "-s", target,
                                                            reference]).returncode != 0:
                sys.exit(f"{c.label} fetched other bytes than the first client did")
            checked.add(c.label)
            if os.path.exists(target):
                os.remove(target)
    shutil.rmtree(scratch, ignore_errors=True)
    return results


def median(runs, k):
    return statistics.median(r[k] for r in runs)


def paced(world, a, scheme):
    ws = [tarn(world), tarn(world, 1), curl(world), aria2c(world)] + baseline(world, a)
    print(f"== get over {scheme}: host paced to {a.pace / MIB:g} MiB/s per connection, "
          f"{a.paced_size / MIB:g} MiB, medians of {a.runs}, turns alternating")
    # One stream at the pace, four times over, is the longest a run may take.
    res = race(ws, a.paced_size, a.runs, a.dir, 4 * a.paced_size / a.pace + 60)
    wall = {c.label: median(res[c.label], 0) for c in ws}
    for c in ws:
        runs = " ".join(f"{r[0]:.2f}" for r in res[c.label])
        print(f"  {c.label:<28} wall {wall[c.label]:7.3f} s  "
              f"{a.paced_size / wall[c.label] / MIB:7.1f} MiB/s   runs: {runs}")
    for c in ws[:2]:
        t = wall[c.label]
        print(f"  {c.label:<28} curl/tarn {wall['curl -s -o'] / t:5.2f}x   "
              f"aria2c/tarn {wall['aria2c -x8 -s8'] / t:5.2f}x  (wall, >1: tarn faster)")
    if len(ws) > 4:
        against_baseline(wall, ws)


def unpaced(world, a):
    ws = [tarn(world), tarn(world, 1), curl(world)] + baseline(world, a)
    world.control(f"serve size={a.size} etag=bench-{a.size} pace=0")
    print(f"== get over http: unpaced loopback, {a.size / MIB:g} MiB, medians of {a.runs}, "
          f"turns alternating")
    res = race(ws, a.size, a.runs, a.dir, 300)
    w = {c.label: (median(res[c.label], 0), median(res[c.label], 1)) for c in ws}
    for c in ws:
        wall, cpu = w[c.label]
        print(f"  {c.label:<28} wall {wall:7.3f} s  cpu {cpu:7.3f} s  "
              f"{a.size / wall / MIB:7.0f} MiB/s")
    cw, cc = w["curl -s -o"]
    for c in ws[:2]:
        wall, cpu = w[c.label]
        print(f"  {c.label:<28} tarn/curl wall {wall / cw:5.2f}x  cpu {cpu / cc:5.2f}x"
              "  (<=1: tarn costs no more)")
    if len(ws) > 3:
        against_baseline({label: v[0] for label, v in w.items()}, ws)


def memory(world, a):
    print("== get over http: tarn's peak memory with TARN_CONNECTIONS=8, unpaced")
    client = tarn(world, 8)
    peaks = []
    for size in a.memory_sizes:
        world.control(f"serve size={size} etag=bench-{size} pace=0")
        (run,) = race([client], size, 1, a.dir, 300)[client.label]
        peaks.append(run[2])
        print(f"  {size / MIB:6g} MiB file: peak {run[2]:6.1f} MiB")
    print(f"  largest/smallest file: peak {peaks[-1] / peaks[0]:.2f}x  (flat: about 1.00x)")


def main():
    isolated = "--isolated" in sys.argv
    ap = argparse.ArgumentParser()
    if isolated:
        ap.add_argument("--isolated", action="store_true",
                        help="inside tools/sandbox/run-isolated: the paced part over HTTPS")
        ap.add_argument("--tarn", required=True, help="tarn as built, with its built-in settings")
        ap.add_argument("--sandbox", required=True, help="granary-sandbox")
    else:
        add_arguments(ap)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir", required=True, help="scratch directory the clients write into")
    ap.add_argument("--pace", type=int, default=16 * MIB, help="bytes a second per connection")
    ap.add_argument("--paced-size", type=int, default=256 * MIB)
    ap.add_argument("--size", type=int, default=1024 * MIB, help="the unpaced file")
    ap.add_argument("--memory-sizes", default=f"{256 * MIB},{1024 * MIB}",
                    help="comma-separated file sizes for the peak memory")
    if not isolated:
        ap.add_argument("--baseline", help="another build's tarn_harness, timed in the same run")
    a = ap.parse_args()
    a.memory_sizes = sorted(int(s) for s in a.memory_sizes.split(","))
    if shutil.which("aria2c") is None:
        sys.exit("aria2c is missing (Debian package aria2; scripts/bench installs it)")

    if isolated:
        with IsolatedWorld(a.tarn, a.sandbox, a.paced_size, pace=a.pace) as world:
            paced(world, a, "https")
        return
    with GetWorld(a.harness, a.sandbox, a.file_host, a.paced_size, pace=a.pace) as world:
        paced(world, a, "http")
        unpaced(world, a)
        memory(world, a)


if __name__ == "__main__":
    main()
