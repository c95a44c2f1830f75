#!/usr/bin/env python3
"""Measures a pool whose workers share the supervisor's listening socket against one whose workers
each bind their own (phplisten=own), under Wine, and prints every figure of both side by side
with its goal. Run by hand after a mingw build (about 10 minutes):

    python3 bench/pool_bench.py [--only concurrency,recycling,restart,leaks] [--forms shared,own]
                                [--load-seconds 30] [--restart-load-seconds 8] [--restarts 1000]

1. Concurrency: a pool of 3 behind nginx; how long a quick page takes while 2 slow pages (3 s)
   run, and how long a batch of 6 one-second pages takes (ideally 2 s: two rounds of 3).
2. Recycling under load: nginx in front of 3 workers started with PHP_FCGI_MAX_REQUESTS=100,
   200 requests/s for 30 s; failed requests and the longest span without a good answer.
3. Restart under load: 3 slow pages (3 s) in flight and 50 requests/s, then a restart of the
   pool; slow pages cut, paced requests failed, how long the restart took.
4. Leaks: rolling restarts of a pool of 8 (phpkeeperctl restart, or the restart request sent to
   the supervisor's window while phpkeeperctl.exe is not built), back to back, until 1,000 more
   workers have started; the supervisor's working set and handle table before and after. Each
   restart gives every slot a new worker with its own event and a copy of the listener, and
   drains or ends the old one, so those are what would leak.

Under Wine only one socket can listen on an address, so the workers of the own form take turns on
the port and the pool serves one request at a time: that is the form the shared one replaces.
The exit code is 0 when every figure of the shared form meets its goal; the own form's figures
are there to compare with.
"""

import argparse
import collections
import contextlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))

import harness  # noqa: E402
import restart_bench  # noqa: E402
from harness import Package, read_record, wait_for, windows_path, wintool  # noqa: E402
from restart_bench import MachineLoad, memory_sample, ms, upstream_errors, verdict  # noqa: E402
from webserver import Nginx, longest_dark_span, paced_load  # noqa: E402

ROOT = harness.WORK / "bench" / "pool"
FORMS = ("shared", "own")
PORT = 9000
REQUEST_TAG = "0x504B5251"
PROTOCOL = 2
# A worker ended within a second of its start counts as a failed start.
SETTLE = 1.2
SLOW_MS = 3000

GOAL_QUICK = 0.5
BATCH, BATCH_POOL, BATCH_PAGE = 6, 3, 1.0
GOAL_BATCH = 2.5
GOAL_DARK = 0.1
FLAT_BYTES = restart_bench.FLAT_BYTES
# The Windows IDs of the supervisors this run started, so that a worker left by one whose end
# went wrong is still found.
SUPERVISORS = []
MOST_UNFINISHED = 10
FREE_FOR = 5.0
# Seconds spent waiting for other runs, which the run's own time leaves out.
WAITED = [0.0]
# Wine's own processes of a prefix, which stay while any program of it runs.
WINE_SERVICES = {"services.exe", "winedevice.exe", "explorer.exe", "plugplay.exe", "svchost.exe",
                 "rpcss.exe", "conhost.exe", "winemenubuilder.exe", "wintool.exe"}


class Table:
    """Each measure once, with its goal and what each form gave: (text, ok), ok None for a figure
    that has no goal."""

    def __init__(self, forms):
        self.forms = forms
        self.rows = {}

    def add(self, measure, goal, form, text, ok):
        self.rows.setdefault(measure, [goal, {}])[1][form] = (text, ok)

    def print(self):
        head = "".join(f" {form:>20} {'':5}" for form in self.forms)
        print(f"\n{'measure':50} {'goal':>10}{head}")
        for measure, (goal, by_form) in self.rows.items():
            cells = ""
            for form in self.forms:
                text, ok = by_form.get(form, ("not run", None))
                cells += f" {text:>20} {'-' if ok is None else verdict(ok):5}"
            print(f"{measure:50} {goal:>10}{cells}")

    def shared_ok(self):
        return all(by_form["shared"][1] is not False
                   for _, by_form in self.rows.values() if "shared" in by_form)


# The machine is shared ----------------------------------------------------------------------------


def listeners_on(port):
    """Sockets that listen on `port` on any local address, from Linux's own tables."""
    found = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError):
            for line in Path(table).read_text().splitlines()[1:]:
                fields = line.split()
                if fields[1].rsplit(":", 1)[1] == f"{port:04X}" and fields[3] == "0A":
                    found += 1
    return found


def other_runs():
    """Unix processes of another run of the Wine tests or benchmarks: a phpkeeper.exe or
    php-cgi.exe under any prefix, a Wine process of another prefix (its wineserver lives from the
    first test of a suite to the last), or the test runner or a benchmark itself."""
    found = []
    runners = (b"unittest", b"ctest", b"scripts/test", b"scripts/demo", b"harness.py", b"_bench.py")
    ours = f"WINEPREFIX={harness.PREFIX}".encode()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) in (os.getpid(), os.getppid()):
            continue
        with contextlib.suppress(OSError):
            args = (entry / "cmdline").read_bytes().lower().split(b"\0")
            names = [a.replace(b"\\", b"/").rsplit(b"/", 1)[-1] for a in args]
            wine = any(n.startswith(b"wineserver") for n in names[:1])
            if wine and ours in (entry / "environ").read_bytes().split(b"\0"):
                continue
            if (wine or any(n in (b"phpkeeper.exe", b"php-cgi.exe") for n in names)
                    or any(r in a for r in runners for a in args[:4])):
                found.append(f"{entry.name} {b' '.join(args)[:60].decode(errors='replace')}")
    return found


def wait_for_a_free_machine():
    """Another engineer's run of the Wine tests uses the same port; it is waited for, never ended.
    The machine counts as free once it has looked free for a few seconds on end, as a suite has
    moments between its tests when nothing of it listens."""
    free_since = None
    while True:
        programs, listening = other_runs(), listeners_on(PORT)
        if not programs and not listening:
            free_since = free_since or time.monotonic()
            if time.monotonic() - free_since >= FREE_FOR:
                return
            time.sleep(0.5)
            continue
        free_since = None
        WAITED[0] += 60
        print(f"  waiting: another run is on the machine ({'; '.join(programs)}; "
              f"{listening} listener(s) on port {PORT}); checking again in 60 s", flush=True)
        time.sleep(60)


def end_workers_of(supervisor_pids, tries=3):
    """Ends the workers that these supervisors started, by their IDs; a draining one is their
    child too."""
    for _ in range(tries):
        with contextlib.suppress(subprocess.TimeoutExpired):
            left = [pid for pid, parent, name in harness.processes()
                    if name == harness.WORKER_IMAGE and parent in supervisor_pids]
            if not left:
                return
            wintool("kill", *left, check=False)
    print(f"bench: workers of supervisors {supervisor_pids} may be left running", file=sys.stderr)


def end_own_unix_children():
    """A supervisor whose window never appeared is a wine process of ours with no Windows ID yet:
    ended as the Unix child it is."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        with contextlib.suppress(OSError, ValueError):
            parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            if parent == os.getpid() and b"phpkeeper.exe" in (entry / "cmdline").read_bytes():
                os.kill(int(entry.name), signal.SIGKILL)


def shut_down_prefix_if_ours(started_it):
    if not started_it:
        print("(the prefix's wineserver was running before this run, so it is left running)")
        return
    others = [p for p in harness.processes() if p[2].lower() not in WINE_SERVICES]
    if others:
        print(f"(the prefix's wineserver is left running for programs of another run: {others})")
        return
    harness.shutdown_prefix()


def snapshot_programs(root=ROOT):
    """The run uses one build throughout: the programs are copied at its start, as someone may
    rebuild the tree while it runs."""
    folder = root / "programs"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for name in ("PHPKEEPER", "STANDIN", "WINTOOL", "CTL"):
        source = getattr(harness, name)
        if source.exists():
            copy = folder / name.lower() / source.name
            copy.parent.mkdir()
            shutil.copy(source, copy)
            setattr(harness, name, copy)
        else:
            setattr(harness, name, folder / "missing" / source.name)


# A pool of either form ----------------------------------------------------------------------------


class FormPool(restart_bench.Pool):
    """A package of the benchmark's own whose pool serves in `form`. It ends only what it started:
    the supervisor, then the workers whose parent it was."""

    def __init__(self, name, form, workers, env=None, extra="", root=ROOT):
        self.package = Package(root / f"{name}-{form}")
        self.package.install_program()
        self.folder = self.package.root / "php" / "php-8.3"
        self.package.install_worker(self.folder)
        # The shared form is the default: a Lanterra.ini written before it has no phplisten key.
        listen = "phplisten=own\r\n" if form == "own" else ""
        self.package.write_config(text=f"[Lanterra]\r\npath={windows_path(self.package.root)}\r\n"
                                  f"[phpFind]\r\nphpver=php-8.3\r\nphpnum={workers}\r\n{listen}"
                                  + extra)
        self.form = form
        self.size = workers
        self.env = env
        self.supervisor = None

    def start(self):
        wait_for_a_free_machine()
        self.start_supervisor()
        self.supervisor.wait_for_workers(lambda ids: len(ids) == self.size, 30,
                                         what=f"{self.size} workers")
        return self.supervisor

    def workers(self):
        return self.supervisor.workers()

    def settle(self, timeout=45):
        """Waits until no worker is left draining: only the slots' own workers run."""
        self.supervisor.wait_for_workers(lambda ids: len(ids) == self.size, timeout,
                                         what="the replaced workers to leave")

    def start_record(self, pid):
        """The .started file of the running worker `pid`: Wine reuses IDs, so the newest."""
        found = sorted(self.folder.glob(f"php-cgi-{pid}-*.started"),
                       key=lambda p: float(read_record(p)["entered"]))
        return found[-1] if found else None

    def start_supervisor(self):
        super().start()
        SUPERVISORS.append(self.supervisor.pid)

    def close(self):
        if self.supervisor is None:
            return
        supervisor, self.supervisor = self.supervisor, None
        # The supervisor first, so that it starts no worker behind our back. A machine short of
        # memory can stall Wine past the probe's time limit; the Unix process goes then.
        try:
            supervisor.end()
        except subprocess.TimeoutExpired:
            supervisor.process.kill()
            supervisor.process.wait()
        end_workers_of([supervisor.pid])


def ended_records(pool):
    """Every end that a stand-in of the pool made itself."""
    return [read_record(p) for p in pool.folder.glob("php-cgi-*.ended")]


def with_nginx(pool):
    nginx = Nginx(pool.package.root / "nginx")
    try:
        pool.start()
        wait_for(lambda: timed_fetch(nginx, "/")[0] == 200, timeout=10, what="the first page")
    except BaseException:
        nginx.stop()
        raise
    return nginx


def timed_fetch(nginx, path):
    """(status, seconds) of one GET through nginx; 0 when no answer came at all."""
    started = time.monotonic()
    try:
        status, _ = nginx.fetch(path)
    except OSError:
        status = 0
    return status, time.monotonic() - started


class InBackground:
    """Fetches that run while the benchmark goes on; their (status, seconds) in order once joined."""

    def __init__(self, nginx, paths):
        self.results = [None] * len(paths)
        self.threads = [threading.Thread(target=self.fetch, args=(nginx, i, path), daemon=True)
                        for i, path in enumerate(paths)]
        for thread in self.threads:
            thread.start()

    def fetch(self, nginx, i, path):
        self.results[i] = timed_fetch(nginx, path)

    def join(self):
        for thread in self.threads:
            thread.join()
        return self.results


def statuses(results):
    counted = collections.Counter(status for status, _ in results)
    return ", ".join(f"{status or 'none'} x{n}" for status, n in sorted(counted.items()))


def failed_suffix(results):
    failed = sum(1 for status, _ in results if status != 200)
    return f", {failed} failed" if failed else ""


# Restarting through the supervisor's window -------------------------------------------------------


def ask(supervisor_pid, verb):
    """The records of the supervisor's answer to one request, each split into its fields."""
    out = wintool("copydata", supervisor_pid, REQUEST_TAG, f"text:phpkeeper {PROTOCOL} {verb}",
                  "probe")
    if "reply: " not in out:
        raise RuntimeError(f"no answer to '{verb}': {out.strip()}")
    lines = out.split("reply: ", 1)[1].splitlines()
    if lines[0] != f"phpkeeper {PROTOCOL} ok":
        raise RuntimeError(f"'{verb}' was refused: {lines[0]}")
    return [line.split("\t") for line in lines[1:]]


def restart_pool(pool, timeout=60.0):
    """A rolling restart, as phpkeeperctl restart makes one: (done, seconds from the request until
    every slot had its new worker, how it went). Without phpkeeperctl.exe the request goes to the
    window straight, and the status is asked until the restart has ended, which adds the time of
    one question (some 40 ms) at most."""
    asked = time.monotonic()
    if harness.CTL.exists():
        result = harness.ctl("restart")
        said = " ".join((result.out + result.err).split())
        return result.returncode == 0, time.monotonic() - asked, said
    restart = next(r for r in ask(pool.supervisor.pid, "restart") if r[0] == "restart")
    while restart[2] == "running":
        if time.monotonic() - asked > timeout:
            return False, time.monotonic() - asked, f"still running after {timeout:.0f} s"
        restart = next(r for r in ask(pool.supervisor.pid, "status")
                       if r[0] == "restart" and r[1] == restart[1])
    return restart[2] == "done", time.monotonic() - asked, " ".join(restart[2:]).strip()


# 1. Concurrency -----------------------------------------------------------------------------------


def concurrency_section(args, form, table):
    print(f"\n1. concurrency, {form}: pool of {BATCH_POOL} behind nginx")
    pool = FormPool("concurrency", form, BATCH_POOL)
    nginx = None
    try:
        nginx = with_nginx(pool)
        slow = InBackground(nginx, [f"/?sleep={SLOW_MS}"] * 2)
        time.sleep(0.3)
        quick, quick_took = timed_fetch(nginx, "/")
        slow_results = slow.join()
        started = time.monotonic()
        batch = InBackground(nginx, [f"/?sleep={BATCH_PAGE * 1000:.0f}"] * BATCH).join()
        batch_took = time.monotonic() - started
    finally:
        if nginx is not None:
            nginx.stop()
        pool.close()
    quick_ok = quick == 200 and quick_took <= GOAL_QUICK
    ideal = BATCH / BATCH_POOL * BATCH_PAGE
    batch_ok = all(status == 200 for status, _ in batch) and batch_took <= GOAL_BATCH
    print(f"  quick page beside 2 slow pages ({SLOW_MS / 1000:.0f} s): {quick or 'no answer'} "
          f"in {quick_took:.3f} s; the slow pages: "
          + ", ".join(f"{s or 'none'} in {t:.2f} s" for s, t in slow_results))
    print(f"  {BATCH} one-second pages at once: all answered after {batch_took:.2f} s "
          f"(ideal {ideal:.1f} s); " + ", ".join(f"{t:.2f} s" for _, t in sorted(
              batch, key=lambda r: r[1])) + f"; statuses {statuses(batch)}")
    quick_text = f"{quick_took:.3f} s" + ("" if quick == 200 else f" ({quick or 'none'})")
    table.add("quick page beside 2 slow pages", f"<= {GOAL_QUICK} s", form, quick_text, quick_ok)
    table.add(f"{BATCH} one-second pages, pool of {BATCH_POOL}", f"<= {GOAL_BATCH} s", form,
              f"{batch_took:.2f} s{failed_suffix(batch)}", batch_ok)


# 2. Recycling under load --------------------------------------------------------------------------


def recycling_section(args, form, table):
    limit, rate, seconds = args.max_requests, args.rate, args.load_seconds
    print(f"\n2. recycling, {form}: nginx in front of 3 workers with PHP_FCGI_MAX_REQUESTS="
          f"{limit}, {rate:.0f} requests/s for {seconds:.0f} s")
    pool = FormPool("recycling", form, 3, env={"PHP_FCGI_MAX_REQUESTS": str(limit)})
    nginx = None
    try:
        nginx = with_nginx(pool)
        load = MachineLoad()
        t0, results = paced_load(nginx.port, rate, seconds)
        busy = str(load)
        # The last replacements are written down a moment after the load.
        time.sleep(1)
        ends = ended_records(pool)
        limits = sorted({int(r["max-requests"]) for r in pool.package.records()
                         if r.get("max-requests")})
    finally:
        if nginx is not None:
            nginx.stop()
        pool.close()
    failed = sum(1 for *_, good, _ in results if not good)
    dark, first = longest_dark_span(t0, results)
    answer = [done - sent for _, sent, done, *_ in results]
    late = max(sent - due for due, sent, *_ in results)
    why = collections.Counter(r["why"] for r in ends)
    print(f"  requests sent {len(results)}, failed {failed}; longest span without a good answer "
          f"{ms(dark).strip()} (the first good answer after {ms(first).strip()})")
    print(f"  answer time median {ms(statistics.median(answer)).strip()}, "
          f"max {ms(max(answer)).strip()}; sends at most {ms(late).strip()} behind schedule")
    given = (f"{limits[0]}..{limits[-1]} ({len(limits)} different)" if limits else "none")
    print("  workers' own ends: " + ", ".join(f"{n} {w}" for w, n in why.most_common())
          + f"; request limits the workers were given: {given}")
    print(f"  during the load the {busy}")
    if failed:
        print("  nginx's upstream errors: " + ", ".join(
            f"{n} {what}" for what, n in upstream_errors(nginx.folder / "error.log")))
    table.add("recycling: requests failed", f"0 of {len(results)}", form,
              f"{failed} of {len(results)}", failed == 0)
    table.add("recycling: longest span without good answer", f"<= {GOAL_DARK * 1000:.0f} ms",
              form, ms(dark).strip(), dark <= GOAL_DARK)
    # Wine's blocking accept() on a socket that several processes wait on can fail with
    # WSAEWOULDBLOCK, and php-cgi.exe leaves on any failed accept: ends that Windows would not see.
    table.add("recycling: workers' ends by a failed accept", "-", form,
              f"{why['accept-failed']} of {len(ends)}", None)


# 3. Restart under load ----------------------------------------------------------------------------


def restart_section(args, form, table):
    size, rate, seconds = 3, args.restart_rate, args.restart_load_seconds
    print(f"\n3. restart under load, {form}: pool of {size}, {size} slow pages ({SLOW_MS / 1000:.0f}"
          f" s) in flight and {rate:.0f} requests/s for {seconds:.0f} s, then a restart")
    pool = FormPool("restart", form, size)
    nginx = None
    try:
        nginx = with_nginx(pool)
        time.sleep(SETTLE)
        old = pool.workers()
        old_records = [pool.start_record(pid) for pid in old]
        paced = {}
        load = threading.Thread(target=lambda: paced.update(
            zip(("t0", "results"), paced_load(nginx.port, rate, seconds))), daemon=True)
        load.start()
        slow = InBackground(nginx, [f"/?sleep={SLOW_MS}"] * size)
        time.sleep(0.5)
        asked = time.monotonic()
        done, took, said = restart_pool(pool)
        wait_for(lambda: not set(pool.workers()) & set(old), timeout=45,
                 what="the old workers to leave")
        gone = time.monotonic() - asked
        pages = slow.join()
        load.join()
        new = pool.workers()
    finally:
        if nginx is not None:
            nginx.stop()
        pool.close()
    results = paced["results"]
    failed = sum(1 for *_, good, _ in results if not good)
    dark, first = longest_dark_span(paced["t0"], results)
    cut = sum(1 for status, _ in pages if status != 200)
    # An old worker that left by itself wrote its end down; one that was ended wrote nothing.
    ends = collections.Counter(
        read_record(path.with_suffix(".ended"))["why"] if path and path.with_suffix(".ended").exists()
        else "ended by the supervisor" for path in old_records)
    how = "phpkeeperctl restart" if harness.CTL.exists() else "the restart request, then status"
    print(f"  restart ({how}): {'done' if done else 'NOT DONE'} {took:.2f} s after the request"
          + (f" ({said})" if not done else "") + f"; the old workers were gone {gone:.2f} s "
          f"after it: " + ", ".join(f"{n} {w}" for w, n in ends.most_common()))
    print(f"  workers {old} -> {new}")
    print(f"  slow pages: " + ", ".join(f"{s or 'none'} in {t:.2f} s" for s, t in pages))
    print(f"  paced requests sent {len(results)}, failed {failed}; longest span without a good "
          f"answer {ms(dark).strip()}, the first good answer after {ms(first).strip()} (the slow "
          "pages hold the old workers, so the paced requests wait for the new ones)")
    if failed or cut:
        print("  nginx's upstream errors: " + ", ".join(
            f"{n} {what}" for what, n in upstream_errors(nginx.folder / "error.log")))
    table.add("restart: slow pages cut", f"0 of {size}", form, f"{cut} of {size}", cut == 0)
    table.add("restart: paced requests failed", f"0 of {len(results)}", form,
              f"{failed} of {len(results)}", failed == 0)
    table.add("restart: request to every slot renewed", "-", form,
              f"{took:.2f} s" if done else "not done", None if done else False)
    table.add("restart: request to old workers gone", "-", form, f"{gone:.2f} s", None)


# 4. Leaks -----------------------------------------------------------------------------------------


def handle_table(pool):
    return int(wintool("handles", pool.supervisor.pid))


def leaks_section(args, form, table):
    size = args.leak_pool
    print(f"\n4. leaks, {form}: rolling restarts of a pool of {size}, back to back; sampled after "
          f"{args.warmup} worker starts and after {args.restarts} more")
    pool = FormPool("leaks", form, size)
    restarts, unfinished = 0, []

    def restart():
        """A restart that does not finish leaves every slot as it was, so the next one is tried;
        the figures still hold, and the restarts that stopped are counted apart."""
        done, seconds, said = restart_pool(pool)
        if not done:
            unfinished.append(said)
            print(f"  a restart did not finish: {said}")
            if len(unfinished) > MOST_UNFINISHED:
                raise RuntimeError(f"{len(unfinished)} restarts did not finish")
        return done, seconds

    try:
        pool.start()
        warmups = 0
        while pool.starts() < size + args.warmup:
            restart()
            warmups += 1
        pool.settle()
        unix_pid = pool.unix_pid()
        before, handles0, starts0 = memory_sample(pool), handle_table(pool), pool.starts()
        began = time.monotonic()
        path, took, last_old = [], [], []
        while (started := pool.starts() - starts0) < args.restarts:
            last_old.append(pool.workers())
            done, seconds = restart()
            restarts += 1
            if done:
                took.append(seconds)
            path.append((started, restart_bench.linux_rss(unix_pid), handle_table(pool)))
        pool.settle()
        elapsed = time.monotonic() - began
        after, handles1, starts1 = memory_sample(pool), handle_table(pool), pool.starts()
        threads = restart_bench.thread_names(unix_pid)
        # A replaced worker's process handle kept by the supervisor keeps it openable after its end.
        recent = sorted({pid for pids in last_old[-5:] for pid in pids})
        held = [pid for pid in recent
                if wintool("open", pid).strip() == f"exited-but-held {harness.WORKER_IMAGE}"]
    finally:
        pool.close()
    starts = starts1 - starts0
    print(f"  {restarts} restarts, {starts} workers started in {elapsed:.0f} s ({warmups} restarts "
          f"before); a restart took "
          f"{statistics.median(took):.2f} s (median), {max(took):.2f} s at most")
    step = max(1, len(path) // 10)
    print("  on the way (workers started: VmRSS KiB/handle table): " + ", ".join(
        f"{n}: {rss // 1024}/{handles}" for n, rss, handles in path[::step] + path[-1:]))
    print(f"  threads at the end: {threads}")
    print(f"  workers of the last 5 restarts still held after their end: {len(held)} of "
          f"{len(recent)}")
    print(f"  {'':34} {'before':>12} {'after':>12} {'growth':>12}")
    names = {"VmRSS": "Linux VmRSS", "workingset": "Windows working set",
             "pagefile": "Windows pagefile usage"}
    for key, name in names.items():
        if key in before and key in after:
            growth = after[key] - before[key]
            print(f"  {name:34} {before[key] / 1024:9.0f} KiB {after[key] / 1024:9.0f} KiB "
                  f"{growth / 1024:+9.0f} KiB  {verdict(growth < FLAT_BYTES)}")
    print(f"  {'handle table (Wine: its size)':34} {handles0:>12} {handles1:>12} "
          f"{handles1 - handles0:>+12}  {verdict(handles1 <= handles0)}")
    print(f"  flat: the working set grows less than {FLAT_BYTES // 1024} KiB, 64 bytes a worker, "
          "less than any record of a worker; the handle table does not grow at all. Wine's table "
          "doubles when full and never shrinks, and after the warm-up it has held both "
          f"generations of the pool at once, so one leaked handle a worker would double it "
          f"within {args.restarts} starts ({handles0} entries now).")
    label = f"{args.restarts} worker starts"
    if "workingset" in before and "workingset" in after:
        growth = after["workingset"] - before["workingset"]
        table.add(f"{label}: working set growth", f"< {FLAT_BYTES // 1024} KiB", form,
                  f"{growth / 1024:+.0f} KiB", growth < FLAT_BYTES)
    else:
        table.add(f"{label}: working set growth", f"< {FLAT_BYTES // 1024} KiB", form,
                  "not readable", False)
    table.add(f"{label}: handle table", "no growth", form, f"{handles0} -> {handles1}",
              handles1 <= handles0)
    table.add(f"{label}: dead workers still held", "0", form, f"{len(held)} of {len(recent)}",
              not held)
    table.add(f"{label}: rolling restarts not finished", "0", form,
              f"{len(unfinished)} of {restarts + warmups}", not unfinished)


SECTIONS = {
    "concurrency": concurrency_section,
    "recycling": recycling_section,
    "restart": restart_section,
    "leaks": leaks_section,
}


def interrupt(signum, frame):
    raise KeyboardInterrupt


def run_guarded(needed, root, run_sections):
    """Runs `run_sections()` once the programs `needed` are built and copied aside and no other
    Wine run is on the machine; whatever happens, ends everything it started. Gives (seconds it
    took, whether it was interrupted), or None when a program is missing."""
    for program in needed:
        if not program.exists():
            print(f"bench: {program} is missing; build first: "
                  "cmake --preset mingw && cmake --build --preset mingw", file=sys.stderr)
            return None
    snapshot_programs(root)
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGHUP, interrupt)
    began = time.monotonic()
    wait_for_a_free_machine()
    started_prefix = not harness.prefix_unix_processes()
    harness.prepare_prefix()
    interrupted = False
    try:
        run_sections()
    except KeyboardInterrupt:
        interrupted = True
        print("\ninterrupted: ending what was started", file=sys.stderr)
    finally:
        # Ignored until everything is ended, so that a second Ctrl-C leaves nothing behind.
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        end_own_unix_children()
        if SUPERVISORS and harness.prefix_unix_processes():
            end_workers_of(SUPERVISORS)
        shut_down_prefix_if_ours(started_prefix)
        signal.signal(signal.SIGINT, previous)
    return time.monotonic() - began, interrupted


def took_text(took):
    return f"took {took:.0f} s" + (f", of which {WAITED[0]:.0f} s waiting for other runs of the "
                                   "Wine tests" if WAITED[0] else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", default=",".join(SECTIONS),
                        help="sections to run, of " + ",".join(SECTIONS))
    parser.add_argument("--forms", default=",".join(FORMS), help="of " + ",".join(FORMS))
    parser.add_argument("--load-seconds", type=float, default=30.0, help="recycling: load length")
    parser.add_argument("--rate", type=float, default=200.0, help="recycling: requests per second")
    parser.add_argument("--max-requests", type=int, default=100,
                        help="recycling: PHP_FCGI_MAX_REQUESTS")
    parser.add_argument("--restart-load-seconds", type=float, default=8.0)
    parser.add_argument("--restart-rate", type=float, default=50.0)
    # A worker of each form holds an event or a socket, and a rolling restart drains or ends
    # every worker of the pool, so each restart renews the whole pool.
    parser.add_argument("--leak-pool", type=int, default=8, help="leaks: workers in the pool")
    # Wine's thread pool and the supervisor's handle table reach their sizes in the first few
    # restarts: the table holds both generations of the pool during a restart.
    parser.add_argument("--warmup", type=int, default=200,
                        help="leaks: worker starts before the first sample")
    parser.add_argument("--restarts", type=int, default=1000,
                        help="leaks: worker starts between the samples")
    args = parser.parse_args()
    chosen, forms = args.only.split(","), args.forms.split(",")
    if unknown := set(chosen) - set(SECTIONS):
        parser.error(f"unknown sections: {', '.join(sorted(unknown))}")
    if unknown := set(forms) - set(FORMS):
        parser.error(f"unknown forms: {', '.join(sorted(unknown))}")
    if not harness.CTL.exists():
        print(f"({harness.CTL.name} is not built: restarts are asked of the supervisor's window "
              "with wintool copydata)")
    table = Table(forms)

    def run_sections():
        for name in chosen:
            for form in forms:
                try:
                    SECTIONS[name](args, form, table)
                except Exception as error:  # noqa: BLE001 - the other sections still run
                    traceback.print_exc()
                    table.add(f"{name}: ran to its end", "yes", form,
                              f"failed: {type(error).__name__}", False)

    outcome = run_guarded((harness.PHPKEEPER, harness.STANDIN, harness.WINTOOL), ROOT,
                          run_sections)
    if outcome is None:
        return 1
    took, interrupted = outcome
    table.print()
    print(f"\nforms: shared = one listening socket per pool, handed to every worker (the default); "
          f"own = phplisten=own, each worker binds 127.0.0.1:{PORT} itself")
    print(took_text(took))
    if interrupted:
        return 130
    return 0 if table.shared_ok() else 1


if __name__ == "__main__":
    sys.exit(main())
