#!/usr/bin/env python3
"""Fault soak of resumed downloads: ROUNDS rounds of `tarn get -d DIR` of one file from the
file host (tools/filehost), each with a random fault, then run again until it completes:

  drop      the host breaks the connection at a random byte (the run picks it up itself)
  kill      SIGKILL at a random moment, then the same get again
  tail      SIGKILL, then the partial file's bytes past its durable offset overwritten
  changed   SIGKILL, then the host serves another file under the same name (new validator)
  ignored   SIGKILL, then the host answers ranged requests with the whole file

A good old file sits at the target before every round. After each run the target must hold
either that old file or the exact new bytes; after the round it must hold the exact bytes, and
nothing hidden may be left beside it. Prints the counts the issue asks for."""
import argparse, filecmp, os, random, signal, subprocess, sys, time

from get_world import GET, GetWorld, add_arguments

OLD = b"the good old file\n"


def durable_end(record):
    """How many first bytes the record vouches for: the start of its first missing range
    (version 2), its durable offset (version 1), or the whole file when nothing is missing."""
    fields = dict(line.split("=", 1) for line in record.splitlines()[1:] if "=" in line)
    if "durable" in fields:
        return int(fields["durable"])
    first = fields["missing"].split(",")[0]
    return int(first.split("-")[0]) if first else int(fields["total"])


def main():
    ap = argparse.ArgumentParser()
    add_arguments(ap)
    ap.add_argument("--size", type=int, default=64 << 20)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    rng = random.Random(a.seed)

    os.makedirs(a.dir, exist_ok=True)
    world = GetWorld(a.harness, a.sandbox, a.file_host, a.size, resumable=True)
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

    def check_target(seed, final):
        with open(target, "rb") as f:
            head = f.read(len(OLD) + 1)
        if head == OLD and not final:
            return
        size = os.path.getsize(target)
        if size != a.size:
            counts["incomplete_at_target"] += 1
        elif not filecmp.cmp(target, content(seed), shallow=False):
            counts["wrong_at_target"] += 1

    def run_get(kill_at=None):
        proc = subprocess.Popen([a.harness] + GET + [a.dir], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if kill_at is not None:
            # A random moment while the body arrives: once the partial file holds kill_at
            # bytes (a script, not a test: looking every millisecond is fine here).
            while proc.poll() is None:
                try:
                    if os.path.getsize(partial) >= kill_at:
                        break
                except FileNotFoundError:
                    pass
                time.sleep(0.001)
            proc.send_signal(signal.SIGKILL)
        return proc.wait()

    with world:
        generation = 0
        for _ in range(a.rounds):
            counts["rounds"] += 1
            with open(target, "wb") as f:
                f.write(OLD)
            fault = rng.choice(["drop", "kill", "tail", "changed", "ignored"])
            faults[fault] = faults.get(fault, 0) + 1
            seed = generation
            control(f"serve seed={seed} etag=g{generation}")
            if fault == "drop":
                control(f"serve seed={seed} etag=g{generation} drop_at={rng.randrange(1, a.size)}")
                if run_get() != 0:
                    counts["failed_runs"] += 1
                check_target(seed, False)
                if os.path.exists(partial):
                    counts["partial_kept"] += 1
            else:
                run_get(kill_at=rng.randrange(1, a.size))
                check_target(seed, False)
                if os.path.exists(partial):
                    counts["partial_kept"] += 1
                if fault == "tail" and os.path.exists(record) and os.path.exists(partial):
                    durable = durable_end(open(record).read())
                    size = os.path.getsize(partial)
                    if size > durable:
                        with open(partial, "r+b") as f:
                            f.seek(durable)
                            f.write(os.urandom(size - durable))
                elif fault == "changed":
                    generation += 1
                    seed = generation
                    control(f"serve seed={seed} etag=g{generation}")
                elif fault == "ignored":
                    control(f"serve seed={seed} etag=g{generation} ignore_ranges=1")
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
