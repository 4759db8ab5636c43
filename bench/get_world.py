"""The world a benchmarked `tarn get` runs in: granary-sandbox as the agent, the log-in and the
model service, the file host (bench/file_host_main.cpp over tools/filehost) serving one
generated file, and the environment that points tarn_harness at them, with the sandbox's demo
account logged in.

    with GetWorld(harness, sandbox, file_host, size, resumable=True) as world:
        subprocess.run(world.tarn + GET + [dir], env=world.env)

IsolatedWorld is the same over HTTPS inside tools/sandbox/run-isolated: the sandbox plays the
built-in services and serves the file itself, and tarn runs as installed.

Either world names the file's URL (`url`) and the CA a reference client must trust (`ca`, None
over plain HTTP), so that other clients fetch the very bytes tarn does. On leaving, the
programs stop and the world's working directory goes."""
import os, shutil, subprocess, tempfile

# Starts granary-sandbox and prints its addresses as NAME=VALUE lines.
START_SANDBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "sandbox",
                             "start-sandbox")
FILE_PATH = "/files/granary_yolov6l.zip"
GET = ["get", "-m", "yolov6l", "-p", "fp16", "-c", "qcs8550", "-b", "qnn2.23", "-d"]


def add_arguments(ap):
    """The programs a GetWorld runs, as options of a driver's own parser."""
    ap.add_argument("--harness", required=True, help="tarn_harness")
    ap.add_argument("--sandbox", required=True, help="granary-sandbox")
    ap.add_argument("--file-host", required=True, help="the file host program")


def start(argv, lines):
    """Starts a program that names its addresses on its first lines (the file host); returns it
    and the last word of each of those lines."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    return proc, [proc.stdout.readline().split()[-1] for _ in range(lines)]


def start_sandbox(argv):
    """Starts granary-sandbox through tools/sandbox/start-sandbox; returns the launcher, which
    stops the sandbox when it is terminated, and the sandbox's addresses by name."""
    proc = subprocess.Popen([START_SANDBOX] + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    lines = [proc.stdout.readline().rstrip("\n") for _ in range(4)]
    if not all("=" in line for line in lines):
        proc.wait()
        raise RuntimeError("granary-sandbox did not start: " + " ".join(argv))
    return proc, dict(line.split("=", 1) for line in lines)


class GetWorld:
    """`work` is a fresh directory (HOME, the final directory), `files` the file host's base
    URL, `env` the environment for tarn_harness. With `resumable` the host sends a strong ETag
    and answers ranges, and `control` changes what it serves (see file_host_main.cpp); `pace`
    (bytes a second per connection, implies `resumable`) holds each connection to that rate."""

    def __init__(self, harness, sandbox, file_host, size, resumable=False, pace=0):
        self.work = tempfile.mkdtemp(prefix="tarn-get-world-")
        self._procs = []
        self.tarn = [harness]
        self.ca = None
        try:
            proc, addresses = start_sandbox(
                [sandbox, "--agent-port", "0", "--quiet", "--final-dir", self.work + "/final"])
            self._procs.append(proc)
            agent = addresses["SANDBOX_AGENT_ADDR"]
            self._host, (self.files,) = start(
                [file_host, FILE_PATH, str(size)] + (["--resumable"] if resumable or pace else []),
                1)
            self._procs.append(self._host)
            self.url = self.files + FILE_PATH
            if pace:
                self.control(f"serve pace={pace}")
            self.env = dict(os.environ, HOME=self.work,
                            TARN_TEST_AGENT_PORT=agent.rsplit(":", 1)[1],
                            TARN_TEST_AUTH_URL=addresses["SANDBOX_AUTH_ADDR"],
                            TARN_TEST_MODEL_URL=addresses["SANDBOX_MODEL_ADDR"],
                            TARN_TEST_FILE_HOST_URL=self.files,
                            TARN_TEST_FINAL_DIR=self.work + "/final")
            subprocess.run([harness, "login", "-u", "demo", "-p", "demo"], env=self.env,
                           check=True, stdout=subprocess.DEVNULL)
        except BaseException:
            self.close()
            raise

    def control(self, line):
        """One command to the file host, which answers it with "ok"."""
        self._host.stdin.write(line + "\n")
        self._host.stdin.flush()
        assert self._host.stdout.readline().strip() == "ok"

    def close(self):
        for p in self._procs:
            p.stdin.close()
            p.terminate()
            p.wait()
        self._procs = []
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class IsolatedWorld(GetWorld):
    """Inside tools/sandbox/run-isolated only: granary-sandbox at the build's built-in addresses
    over HTTPS, serving a file of `size` bytes (a strong ETag, ranges) with each connection held
    to `pace` bytes a second (0: as fast as the socket takes them); `tarn` is the installed
    program, logged in as bench, with the environment run-isolated made (its HOME, its CA)."""

    def __init__(self, tarn, sandbox, size, pace=0):
        if "SANDBOX_CERTS" not in os.environ:
            raise RuntimeError("IsolatedWorld runs only inside tools/sandbox/run-isolated")
        self.work = tempfile.mkdtemp(prefix="tarn-get-world-")
        self._procs = []
        self.tarn = [tarn]
        self.ca = os.environ["SSL_CERT_FILE"]
        self.env = dict(os.environ)
        try:
            proc, _ = start_sandbox([sandbox, "--quiet", "--user", "bench:bench",
                                     "--file-size", str(size)] +
                                    (["--file-pace", str(pace)] if pace else []))
            self._procs.append(proc)
            # The built-in name, which the sandbox's certificate is made for.
            self.files = os.environ["SANDBOX_FILE_HOST_URL"]
            self.url = self.files + FILE_PATH
            subprocess.run([tarn, "login", "-u", "bench", "-p", "bench"], env=self.env,
                           check=True, stdout=subprocess.DEVNULL)
        except BaseException:
            self.close()
            raise

    def control(self, line):
        raise NotImplementedError("the sandbox's file host is set when it starts")
