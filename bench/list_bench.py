#!/usr/bin/env python3
"""Times `tarn list > /dev/null` against a bare transfer of the same catalogue with curl.

Both fetch the same answer on loopback from granary-sandbox, which plays the local agent and
the model service with a generated catalogue (--generate-catalogue), alternating run by run;
wall time, CPU time (user + system) and peak resident memory are taken for each run.
Prints medians and the ratios tarn / curl. With --baseline, a second build (say, the one
before a change) is timed in the same rounds, so both are compared against the same curl runs.

  bench/list_bench.py --tarn HARNESS --sandbox SANDBOX [--catalogue 10000x10] [--runs 11]
                      [--baseline OTHER_HARNESS]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from get_world import start_sandbox


def measure(argv, env=None):
    # Peak memory comes from /usr/bin/time: a child forked from this interpreter would
    # otherwise inherit the interpreter's own high-water mark through exec. Wall time is taken
    # here, CPU time from wait4 (which includes the waited-for grandchild).
    with tempfile.NamedTemporaryFile("r") as rss, open(os.devnull, "wb") as null:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss.name] + argv,
                                stdout=null, stderr=subprocess.PIPE, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        err = proc.stderr.read()
        proc.stderr.close()
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("%s failed (%d): %s" % (argv[0], os.waitstatus_to_exitcode(status),
                                             err.decode()))
        peak = int(rss.read().split()[-1]) * 1024
    return wall, usage.ru_utime + usage.ru_stime, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tarn", required=True, help="the test harness binary (tarn_harness)")
    parser.add_argument("--sandbox", required=True, help="granary-sandbox")
    parser.add_argument("--catalogue", default="10000x10",
                        help="MODELSxVARIANTS of the generated catalogue the sandbox serves")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--baseline", help="another tarn_harness, timed in the same rounds")
    args = parser.parse_args()

    server, addresses = start_sandbox([args.sandbox, "--agent-port", "0", "--quiet",
                                       "--generate-catalogue", args.catalogue])
    try:
        model = addresses["SANDBOX_MODEL_ADDR"]
        env = dict(os.environ,
                   TARN_TEST_AGENT_PORT=addresses["SANDBOX_AGENT_ADDR"].rsplit(":", 1)[1],
                   TARN_TEST_AUTH_URL=addresses["SANDBOX_AUTH_ADDR"], TARN_TEST_MODEL_URL=model,
                   TARN_TEST_FILE_HOST_URL=model)
        tarn = [args.tarn, "list"]
        curl = ["curl", "-s", "-o", "/dev/null", "-X", "POST", "-H",
                "Content-Type: application/json", "-d", '{"index":1,"limit":10000,"model_name":""}',
                model + "/api/v1/model/front-end/list"]
        size = int(subprocess.run(curl + ["-f", "-w", "%{size_download}"], capture_output=True,
                                  check=True, text=True).stdout)
        programs = [("curl", curl, None), ("tarn", tarn, env)]
        if args.baseline:
            programs.insert(1, ("before", [args.baseline, "list"], env))

        # The listing must be whole before its timing means anything.
        out = subprocess.run(tarn, env=env, capture_output=True, check=True).stdout
        rows = out.count(b"\n") - 2
        if args.baseline:
            before = subprocess.run(programs[1][1], env=env, capture_output=True,
                                    check=True).stdout
            if before != out:
                sys.exit("the baseline lists something other than tarn does")
        for _, argv, e in programs:  # warm caches and the server
            measure(argv, e)

        results = {name: [] for name, _, _ in programs}
        for _ in range(args.runs):
            for name, argv, e in programs:
                results[name].append(measure(argv, e))
    finally:
        # start-sandbox stops the sandbox when it is terminated.
        server.stdin.close()
        server.terminate()
        server.wait()

    med = {k: [statistics.median(r[i] for r in v) for i in range(3)] for k, v in results.items()}
    print("catalogue: %.1f MB, %d rows listed, %d runs each, medians" % (size / 1e6, rows,
                                                                          args.runs))
    print("%-6s %10s %10s %12s" % ("", "wall ms", "cpu ms", "peak RSS MB"))
    for k in results:
        print("%-6s %10.1f %10.1f %12.1f" % (k, med[k][0] * 1e3, med[k][1] * 1e3, med[k][2] / 1e6))
    for k in results:
        if k != "curl":
            print("ratio %s/curl: wall %.2fx, cpu %.2fx, peak RSS %.2fx" %
                  ((k,) + tuple(med[k][i] / med["curl"][i] for i in range(3))))
    print("tarn peak RSS / body size: %.2f" % (med["tarn"][2] / size))


if __name__ == "__main__":
    main()
