"""The demo that scripts/demo runs: a sample package under build/demo/, nginx in front of it,
phpkeeper.exe under Wine keeping its pool alive: a quick page answered beside a slow one, the
workers recycling under load, one killed, phpkeeperctl showing the pool and restarting it with a
slow page in flight, and everything ended after."""

import os
import re
import signal
import statistics
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "mingw"
DEMO = ROOT / "build" / "demo"
os.environ.setdefault("PHPKEEPER_BUILD_DIR", str(BUILD))
os.environ["PHPKEEPER_E2E_ROOT"] = str(DEMO)
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import harness  # noqa: E402
from webserver import Nginx, paced_load  # noqa: E402

STARTED = time.monotonic()
# Real PHP recycles a worker every 500 requests; fewer here, so that the demo shows it happen.
MAX_REQUESTS = 25
RATE = 100  # requests per second through nginx
SLOW_MS = 5000  # the slow page, as a report or an upload that PHP takes its time over


def say(step, text):
    print(f"  {step:<9} {text}", flush=True)


def show_ctl(*args, tables_only=False):
    """Runs phpkeeperctl as a user would and prints what it printed; with `tables_only`, a status
    without the settings above its tables."""
    result = harness.ctl(*args)
    lines = (result.out + result.err).rstrip("\n").splitlines()
    note = ""
    if tables_only:
        first = next((i for i, line in enumerate(lines) if line.split()[:1] == ["SLOT"]), 0)
        lines = lines[first:]
        note = ", settings left out"
    print(f"\n  $ phpkeeperctl {' '.join(args)}    (exit code {result.returncode}{note})")
    for line in lines:
        print(f"    {line}")
    print(flush=True)
    return result


def sample_config(package_root):
    """The shipped sample, with "path" pointing at the demo package (no trailing backslash)."""
    sample = (ROOT / "packaging" / "Lanterra.ini.sample").read_text()
    return re.sub(r"(?m)^path=.*$", lambda _: "path=" + harness.windows_path(package_root), sample)


def lay_out_package():
    package = harness.Package(DEMO / "package")
    package.install_program()
    package.install_worker(package.root / "php" / "php-8.3")
    package.write_config(text=sample_config(package.root))
    say("package", f"{package.root.relative_to(ROOT)}/  Lanterra.ini, php\\php-8.3\\php-cgi.exe")
    say("", "php-cgi.exe here is the tests' stand-in, not a real PHP: it answers every request "
        "with a line naming its process")
    return package


def fetch(nginx):
    status, body = harness.wait_for(
        lambda: (lambda reply: reply[0] == 200 and reply)(nginx.fetch()),
        timeout=10,
        what="a page through nginx",
    )
    # The page's first line names the worker; the rest (its form, its count) is for the tests.
    say("fetch", f"GET {nginx.url} -> {status} \"{body.splitlines()[0]}\"")
    return worker_of(body)


def worker_of(body):
    found = re.search(r"process (\d+)", body)
    return int(found.group(1)) if found else None


class SlowPage(threading.Thread):
    """A page that PHP takes its time over, fetched beside whatever the demo does next."""

    def __init__(self, nginx, ms):
        super().__init__(daemon=True)
        self.nginx, self.ms = nginx, ms
        self.status, self.body, self.took = None, "", 0.0
        self.start()

    def run(self):
        started = time.monotonic()
        try:
            self.status, self.body = self.nginx.fetch(f"/?sleep={self.ms}")
        except OSError as error:
            self.body = str(error)
        self.took = time.monotonic() - started

    def result(self):
        self.join()
        return self.status, self.took, worker_of(self.body)


def end_record(package, pid):
    """How the newest worker with this process ID ended, as it wrote it down, or None."""
    found = [harness.read_record(path) for path in package.root.rglob(f"php-cgi-{pid}-*.ended")]
    return max(found, key=lambda record: float(record["ended"]), default=None)


def restart_times(package, since):
    """For every worker that recycled itself after `since`, the time until the next start."""
    starts = sorted(float(r["entered"]) for r in package.records())
    recycled = [float(r["ended"]) for r in map(harness.read_record,
                                               package.root.rglob("php-cgi-*.ended"))
                if r["why"] == "max-requests"]
    times = []
    for ended in recycled:
        following = [s for s in starts if s > ended]
        if ended > since and following:
            times.append(following[0] - ended)
    return times


def quick_beside_slow(nginx):
    """Starts a slow page and fetches a quick one beside it; the slow one runs on while the
    demo goes on, and is collected later."""
    slow = SlowPage(nginx, SLOW_MS)
    time.sleep(0.3)
    say("slow", f"GET /?sleep={SLOW_MS} sent: a page that takes {SLOW_MS / 1000:.0f} s, and holds "
        "the worker that took it")
    started = time.monotonic()
    status, body = nginx.fetch()
    took = time.monotonic() - started
    say("quick", f"GET / beside it -> {status} in {took * 1000:.0f} ms, from worker "
        f"{worker_of(body)}: the workers share one listener, so a free one takes the next page")
    return slow, status == 200


def slow_answered(slow):
    status, took, worker = slow.result()
    say("slow", f"the slow page -> {status} after {took:.1f} s, from worker {worker}: it held up "
        "nothing around it")
    return status == 200


def load_phase(nginx, package, seconds=6):
    since = time.time()
    _, results = paced_load(nginx.port, RATE, seconds)
    failed = sum(1 for result in results if not result[3])
    times = restart_times(package, since)
    say("load", f"{len(results)} requests at {RATE}/s through nginx: {len(results) - failed} "
        f"answered, {failed} failed")
    if times:
        say("", f"{len(times)} workers recycled themselves (exit code 0) after "
            f"{MAX_REQUESTS} requests each and were started again "
            f"{statistics.median(times) * 1000:.0f} ms after their end (median), "
            f"{max(times) * 1000:.0f} ms at most")
    return failed


def kill_phase(supervisor, nginx, package):
    answered = fetch(nginx)
    # A worker ended within a second of its start counts as one that cannot start; the one that
    # answered may be a fresh one, so the kill waits until it has outgrown that.
    started = max((float(r["entered"]) for r in package.records() if r["pid"] == str(answered)),
                  default=time.time())
    time.sleep(max(0.0, started + 1.5 - time.time()))
    died_at = float(harness.wintool("kill", answered).split()[2])
    replacement = harness.wait_for(
        lambda: next((r for r in package.live_records(supervisor)
                      if float(r["entered"]) > died_at), None),
        timeout=5,
        what="the replacement",
    )
    say("kill", f"worker {answered}, the one that answered: replaced by {replacement['pid']} "
        f"{(float(replacement['entered']) - died_at) * 1000:.0f} ms after its death")
    fetch(nginx)


def restart_with_a_slow_page(nginx, package, rate=10, seconds=6):
    failures = []
    load = threading.Thread(
        target=lambda: failures.extend(r for r in paced_load(nginx.port, rate, seconds)[1]
                                       if not r[3]),
        daemon=True,
    )
    load.start()
    slow = SlowPage(nginx, SLOW_MS)
    time.sleep(0.5)
    say("restart", f"phpkeeperctl restart, as after a php.ini edit, with a {SLOW_MS / 1000:.0f} s "
        f"page in flight and {rate} requests/s going on: every slot gets its new worker at once, "
        "and each old one is asked to leave once its successor has run for a second")
    result = show_ctl("restart")
    say("", "the old worker with the slow page finishes it before it leaves:")
    show_ctl("status", tables_only=True)
    status, took, worker = slow.result()
    load.join()
    ended = harness.wait_for(lambda: end_record(package, worker), timeout=5,
                             what="the old worker's end") if worker else None
    why = {"shutdown-event": "as it was asked to",
           "max-requests": "having also reached its request limit"}.get(ended and ended["why"])
    how = (f"then left with exit code {ended['code']}, {why or ended['why']}" if ended else
           "did not end")
    say("", f"the slow page -> {status} after {took:.1f} s from old worker {worker}, which "
        f"{how}")
    say("", f"{rate * seconds} requests during the restart, {len(failures)} failed")
    return result.returncode == 0 and status == 200 and not failures


def run_demo():
    print("phpkeeper demo: a local web-server package whose PHP workers are kept alive\n")
    started = time.monotonic()
    harness.prepare_prefix()
    say("wine", f"prefix ready ({time.monotonic() - started:.1f} s)")
    package = lay_out_package()

    # nginx's own default: the tests' nginx gives up after 5 s, which would cut the slow page.
    nginx = Nginx(DEMO / "nginx", read_timeout="60s")
    cleanup.append(nginx.stop)
    say("nginx", f"{nginx.url} -> fastcgi_pass 127.0.0.1:9000")

    supervisor = harness.Supervisor(package.program_folder / "phpkeeper.exe",
                                    env={"PHP_FCGI_MAX_REQUESTS": str(MAX_REQUESTS)})
    cleanup.append(supervisor.end)
    say("start", f"phpkeeper.exe (process {supervisor.pid}), hidden, no arguments; its workers "
        f"inherit PHP_FCGI_MAX_REQUESTS={MAX_REQUESTS}")
    supervisor.wait_for_workers(lambda ids: len(ids) == 3)
    show_ctl("status")

    fetch(nginx)
    slow, quick = quick_beside_slow(nginx)
    failed = load_phase(nginx, package)
    slow_done = slow_answered(slow)
    kill_phase(supervisor, nginx, package)
    show_ctl("status", tables_only=True)
    restarted = restart_with_a_slow_page(nginx, package)

    result = show_ctl("stop", "--workers")
    left = [pid for pid, _, name in harness.processes() if name == harness.WORKER_IMAGE]
    say("after", f"phpkeeper and its workers ended; php-cgi.exe processes left: {len(left)}")
    good = quick and slow_done and failed == 0 and restarted
    return 0 if good and result.returncode == 0 and not left else 1


cleanup = []


def end_everything():
    for step in reversed(cleanup):
        step()
    ended = harness.end_processes({harness.SUPERVISOR_IMAGE, harness.WORKER_IMAGE})
    left = harness.shutdown_prefix()
    say("cleanup", f"ended {len(ended)} leftover processes, nginx and wineserver"
        + (f"; still running: {left}" if left else ""))
    return not left


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main():
    # Ctrl-C or a kill from outside still ends everything the demo started.
    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    status = 1
    try:
        status = run_demo()
    except KeyboardInterrupt:
        print("\n  interrupted")
    except Exception as error:  # the demo says what failed, then still cleans up
        print(f"\n  demo failed: {error}", file=sys.stderr)
    finally:
        if not end_everything():
            status = 1
    print(f"\n{'done' if status == 0 else 'FAILED'} in {time.monotonic() - STARTED:.1f} s")
    return status


if __name__ == "__main__":
    sys.exit(main())
