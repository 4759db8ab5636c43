#!/usr/bin/env python3
"""Fault soak of resumed downloads over several connections: ROUNDS rounds of `tarn get -d DIR`
of one file from the file host (tools/filehost), each connection held to PACE bytes a second
so that a file of SIZE is split and takes about a second, each round with a random fault, then
run again until it completes:

  drop      the host breaks one connection at a random byte (the run picks it up itself)
  kill      SIGKILL at a random moment, then the same get again
  torn      SIGKILL, then the record's tail cut off at a random byte
  garbage   SIGKILL, then the bytes the record says are missing overwritten with noise
  changed   SIGKILL, then the host serves another file under the same name (new validator)
  ignored   the host answers one ranged request with the whole file, maybe late
  capped    the host takes only two connections at once (503 past them)
  refused   the host answers every ranged request 503, or redirects it elsewhere
  trickle   one segment trickles at 4 KiB/s
  midway    the file changes on the host while its segments are fetched (a new tag on a 206)
  halved    every ranged answer breaks off halfway (the run may fail; the next ones finish)

A good old file sits at the target before every round. After each run the target must hold
either that old file or the exact new bytes; after the round it must hold the exact bytes, and
nothing hidden may be left beside it. Prints the counts the issue asks for."""
import argparse, filecmp, os, random, signal, subprocess, sys, time

from get_world import GET, GetWorld, add_arguments

OLD = b"the good old file\n"


def missing_ranges(record):
    """The ranges a record says are missing, as (start, end) pairs; version 1 as one range."""
    fields = dict(line.split("=", 1) for line in record.splitlines()[1:] if "=" in line)
    if "durable" in fields:
        return [(int(fields["durable"]), int(fields["total"]))]
    return [tuple(int(x) for x in r.split("-")) for r in fields["missing"].split(",") if r]


def main():
    ap = argparse.ArgumentParser()
    add_arguments(ap)
    ap.add_argument("--size", type=int, default=256 << 20)
    ap.add_argument("--pace", type=int, default=32 << 20)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    rng = random.Random(a.seed)

    os.makedirs(a.dir, exist_ok=True)
    world = GetWorld(a.harness, a.sandbox, a.file_host, a.size, resumable=True, pace=a.pace)
    work, env, control = world.work, world.env, world.control
    expected = {}

    def content(seed):
        if seed not in expected:
            path = os.path.join(work, f"expected-{seed}")
            control(f"dump {path} {a.size} {seed}")
            expected[seed] = path
        return expected[seed]

    target = os.path.join(a.dir, "yolov6l.zip")
    partial = os.path.join(a.dir, ".yolov6l.zip.tarn-partial")
    record = partial + ".meta"
    counts = dict(rounds=0, exact=0, wrong_at_target=0, incomplete_at_target=0,
                  hidden_left=0, failed_runs=0, partial_kept=0)
    faults = {}

    def check_target(seed, final, also=None):
        """The target holds the old file (until the round's end) or the exact bytes of `seed`
        (or of `also`: a file that may or may not have changed before the run finished)."""
        with open(target, "rb") as f:
            head = f.read(len(OLD) + 1)
        if head == OLD and not final:
            return
        size = os.path.getsize(target)
        if size != a.size:
            counts["incomplete_at_target"] += 1
            print(f"  round {counts['rounds']} ({fault}): {size} bytes at the target")
        elif not any(filecmp.cmp(target, content(s), shallow=False)
                     for s in ([seed] if also is None else [seed, also])):
            counts["wrong_at_target"] += 1
            print(f"  round {counts['rounds']} ({fault}): wrong bytes at the target")

    def run_get(kill_after=None):
        proc = subprocess.Popen([a.harness] + GET + [a.dir], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if kill_after is not None:
            # A random moment of the run (its partial file has its whole length from the start,
            # so its size tells nothing): a script, not a test.
            try:
                proc.wait(timeout=kill_after)
            except subprocess.TimeoutExpired:
                proc.send_signal(signal.SIGKILL)
        return proc.wait()

    # About how long one run takes: a random kill falls inside it.
    span = a.size / (a.pace * 8) + 0.2

    with world:
        generation = 0
        for _ in range(a.rounds):
            counts["rounds"] += 1
            with open(target, "wb") as f:
                f.write(OLD)
            fault = rng.choice(["drop", "kill", "torn", "garbage", "changed", "ignored",
                                "capped", "refused", "trickle", "midway", "halved"])
            faults[fault] = faults.get(fault, 0) + 1
            seed = generation
            serve = f"serve seed={seed} etag=g{generation} pace={a.pace}"
            control(serve + " max_connections=0")
            if fault in ("drop", "ignored", "capped", "refused", "trickle", "midway", "halved"):
                before = seed
                if fault == "midway":
                    # From a random segment on, another file under a new tag.
                    generation += 1
                    extra = (f"change_at={rng.randrange(1, 9)} change_seed={generation} "
                             f"change_etag=g{generation}")
                    seed = generation
                else:
                    extra = {"drop": f"drop_at={rng.randrange(1, a.size)}",
                             "ignored": "ignore_ranges=1 range_faults=1 late="
                                        + rng.choice(["0", "1"]),
                             "capped": "max_connections=2",
                             "refused": rng.choice(["busy_status=503 busy_answers=-1",
                                                    "busy_status=302 busy_answers=-1 "
                                                    "location=http://127.0.0.1:9/x"]),
                             "trickle": f"slow_answer={rng.randrange(1, 8)} slow_pace=4096",
                             "halved": "halve_ranges=1"}[fault]
                control(f"{serve} {extra}")
                if run_get() != 0:
                    counts["failed_runs"] += 1
                # A change that came after the run's last request leaves the file it began with.
                check_target(seed, False, before if fault == "midway" else None)
                if os.path.exists(partial):
                    counts["partial_kept"] += 1
                if fault == "midway":
                    control(f"serve seed={seed} etag=g{generation} pace={a.pace} "
                            "max_connections=0")
                else:
                    control(serve + " max_connections=0")
            else:
                run_get(kill_after=rng.uniform(0, span))
                check_target(seed, False)
                if os.path.exists(partial):
                    counts["partial_kept"] += 1
                if fault == "torn" and os.path.exists(record):
                    with open(record, "r+b") as f:
                        f.truncate(rng.randrange(0, os.path.getsize(record) + 1))
                elif fault == "garbage" and os.path.exists(record) and os.path.exists(partial):
                    try:
                        spans = missing_ranges(open(record).read())
                    except (ValueError, KeyError):
                        spans = []
                    size = os.path.getsize(partial)
                    with open(partial, "r+b") as f:
                        for start, end in spans:
                            end = min(end, size)
                            if end > start:
                                n = min(end - start, 1 << 20)
                                f.seek(start)
                                f.write(os.urandom(n))
                elif fault == "changed":
                    generation += 1
                    seed = generation
                    control(f"serve seed={seed} etag=g{generation} pace={a.pace}")
            # Then to completion.
            for _ in range(3):
                if run_get() == 0:
                    break
                counts["failed_runs"] += 1
            check_target(seed, True)
            if os.path.getsize(target) == a.size and filecmp.cmp(target, content(seed),
                                                                 shallow=False):
                counts["exact"] += 1
            hidden = [n for n in os.listdir(a.dir) if n != "yolov6l.zip"]
            counts["hidden_left"] += len(hidden)
            for n in hidden:
                os.remove(os.path.join(a.dir, n))
    print(f"  faults: {', '.join(f'{k} {v}' for k, v in sorted(faults.items()))}")
    print(f"  rounds {counts['rounds']}, byte-exact {counts['exact']}, "
          f"wrong bytes at the target {counts['wrong_at_target']}, "
          f"incomplete files at the target {counts['incomplete_at_target']}, "
          f"hidden files left after success {counts['hidden_left']} "
          f"(killed or failed runs that left a partial file: {counts['partial_kept']}; "
          f"runs that failed and were run again: {counts['failed_runs']})")
    ok = (counts["exact"] == counts["rounds"] and counts["wrong_at_target"] == 0
          and counts["incomplete_at_target"] == 0 and counts["hidden_left"] == 0)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
