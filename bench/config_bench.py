#!/usr/bin/env python3
"""Measures how phpkeeper.exe follows its php.ini by itself under Wine, and what the watching costs
while nothing changes, and prints every figure beside its goal. Run by hand after a mingw build
(about 10 minutes):

    python3 bench/config_bench.py [--only apply,broken,idle] [--saves 5] [--rate 200]
                                  [--broken-seconds 13] [--idle 60] [--idle-runs 4]
                                  [--max-requests 0]

1. php.ini applied under load: nginx in front of a pool of 3, a paced load of 200 requests/s, and
   php.ini saved several times with a new name=value each time. For each save: the time to the
   first page that names the new setting, to the page from which on every page names it, and to
   the end of the last worker that served before the save (from its own record of its end);
   requests failed, and requests cut: taken by a worker of before the save and given no good
   answer. The workers' pages name their process and how many requests they have served, so a
   number that a worker counted and no good page showed is a request it took and lost.
2. Broken php.ini under load: php.ini saved with exit=255, which makes every new worker exit
   255 at once; requests failed, whether the serving workers stayed the same (across one
   periodic check too), and the time until phpkeeperctl status says the change failed.
3. Idle cost: the supervisor's CPU over a stretch of idle supervision of a pool of 3 with the
   watching on, and with phpwatch=0, in turns, several times each. A difference counts as
   measurable when it is larger than the spread of the phpwatch=0 runs among themselves.

The workers are started with PHP_FCGI_MAX_REQUESTS=0 (never recycle) unless --max-requests says
otherwise, so that every replacement seen is one the change made. All times come from one clock:
the stand-ins and the supervisor's events use the Windows system time, which is the Linux wall
clock under Wine. The exit code is 0 when every figure meets its goal.
"""

import argparse
import collections
import contextlib
import itertools
import json
import re
import socket
import statistics
import sys
import threading
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))

import harness  # noqa: E402
from harness import read_record, wait_for  # noqa: E402
from pool_bench import FormPool, run_guarded, took_text  # noqa: E402
from restart_bench import MachineLoad, upstream_errors, verdict  # noqa: E402
from supervision_bench import CpuMeter, wineserver_pid  # noqa: E402
from webserver import Nginx  # noqa: E402

ROOT = harness.WORK / "bench" / "config"
POOL = 3
# A new worker counts as started once it has lived this long, and only then is an old one asked
# to leave: the pool that is a second old when php.ini is saved is past that.
SETTLE = 1.2
GOAL_LAST_OLD_END = 3.0
INI = "memory_limit=128M\n"
SETTING = "bench_save"
# How long a save may take to come through before the run stops waiting for it.
SAVE_TIMEOUT = 40.0
# Room between saves, so that each save's figures are its own.
BETWEEN_SAVES = 1.5


class Summary:
    """Each figure once: measure, goal, what was measured, ok (None for a figure with no goal)."""

    def __init__(self):
        self.rows = []

    def add(self, measure, goal, measured, ok):
        self.rows.append((measure, goal, measured, ok))

    def print(self):
        print(f"\n{'measure':52} {'goal':>16} {'measured':>22}  verdict")
        for measure, goal, measured, ok in self.rows:
            print(f"{measure:52} {goal:>16} {measured:>22}  {'-' if ok is None else verdict(ok)}")

    def ok(self):
        return all(ok is not False for *_, ok in self.rows)


def spread(values, unit="s", scale=1.0, digits=2):
    """min/median/max of some figures."""
    shown = [f"{v * scale:.{digits}f}"
             for v in (min(values), statistics.median(values), max(values))]
    return "/".join(shown) + f" {unit}"


# Pages that say who served them ------------------------------------------------------------------

Page = collections.namedtuple("Page", "sent done good pid served settings")


def fetch_page(port):
    """One GET through nginx, on the wall clock: whether a worker's page came back, and what the
    page says of the worker (its process, its count of requests, its php.ini settings)."""
    sent = time.time()
    chunks = []
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
            connection.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            while data := connection.recv(65536):
                chunks.append(data)
    except OSError:
        return Page(sent, time.time(), False, None, None, {})
    done = time.time()
    reply = b"".join(chunks).decode("latin-1")
    good = reply.startswith(("HTTP/1.1 200 ", "HTTP/1.0 200 ")) and "php-cgi stand-in" in reply
    if not good:
        return Page(sent, done, False, None, None, {})
    body = reply.split("\r\n\r\n", 1)[-1]
    process = re.search(r"process (\d+)", body)
    served = re.search(r"^served (\d+)$", body, re.M)
    settings = dict(line[4:].split("=", 1) for line in body.splitlines()
                    if line.startswith("ini ") and "=" in line)
    return Page(sent, done, True, int(process.group(1)) if process else None,
                int(served.group(1)) if served else None, settings)


class Load:
    """Requests through nginx at a steady rate until it is stopped. Request i goes out at
    t0 + i / rate, whatever the answers before it took; every page is kept."""

    def __init__(self, port, rate, pages, threads=16):
        self.port, self.rate, self.pages = port, rate, pages
        self.counter = itertools.count()
        self.stopping = threading.Event()
        self.t0 = time.monotonic() + 0.2
        self.lateness = 0.0
        self.threads = [threading.Thread(target=self.client, daemon=True) for _ in range(threads)]
        for thread in self.threads:
            thread.start()

    def client(self):
        while True:
            due = self.t0 + next(self.counter) / self.rate
            if self.stopping.wait(max(0.0, due - time.monotonic())):
                return
            self.lateness = max(self.lateness, time.monotonic() - due)
            self.pages.append(fetch_page(self.port))

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join()


def first_page(nginx, pages):
    """Waits for the pool's first page; the probes' pages are counted like the load's, since each
    one is a request a worker counts."""
    def probe():
        page = fetch_page(nginx.port)
        pages.append(page)
        return page.good
    wait_for(probe, timeout=10, interval=0.1, what="the first page")


class Workers:
    """What the stand-ins of a pool wrote down, by the start each record belongs to. Wine gives a
    freed process ID out again at once, so a page is the worker's whose ID it names and that
    started last before the page was answered."""

    def __init__(self, pool):
        self.by_pid = collections.defaultdict(list)
        for path in pool.folder.glob("php-cgi-*.started"):
            started = read_record(path)
            ended = path.with_suffix(".ended")
            record = {"pid": int(started["pid"]), "entered": float(started["entered"]),
                      "path": path, "ended": None, "served": None, "why": None, "code": None}
            if ended.exists():
                end = read_record(ended)
                record.update(ended=float(end["ended"]), served=int(end["served"]),
                              why=end["why"], code=int(end["code"]))
            self.by_pid[record["pid"]].append(record)
        for records in self.by_pid.values():
            records.sort(key=lambda r: r["entered"])

    def all(self):
        return sorted((r for rs in self.by_pid.values() for r in rs), key=lambda r: r["entered"])

    def of_page(self, page):
        found = [r for r in self.by_pid.get(page.pid, []) if r["entered"] <= page.done]
        return found[-1] if found else None

    def running_at(self, pid, moment):
        found = [r for r in self.by_pid.get(pid, []) if r["entered"] <= moment]
        return found[-1] if found else None


def events(supervisor_pid):
    """The supervisor's journal, oldest first."""
    result = harness.ctl("events", "--json")
    for supervisor in json.loads(result.out)["supervisors"]:
        if supervisor["pid"] == supervisor_pid:
            return supervisor["events"]
    raise RuntimeError(f"no events of supervisor {supervisor_pid}: {result.out} {result.err}")


def status(supervisor_pid):
    result = harness.ctl("status", "--json")
    for supervisor in json.loads(result.out)["supervisors"]:
        if supervisor["pid"] == supervisor_pid:
            return supervisor
    raise RuntimeError(f"no status of supervisor {supervisor_pid}: {result.out} {result.err}")


def save_php_ini(pool, text):
    """Writes php.ini as an editor saves it in place; the wall-clock time of the save."""
    saved = time.time()
    (pool.folder / "php.ini").write_text(text)
    return saved


def worker_env(args):
    return {"PHP_FCGI_MAX_REQUESTS": str(args.max_requests)}


def start_pool(name, args, extra=""):
    pool = FormPool(name, "shared", POOL, env=worker_env(args), extra=extra, root=ROOT)
    (pool.folder / "php.ini").write_text(INI)
    return pool


# 1. php.ini applied under load -------------------------------------------------------------------


def old_workers(pool):
    """The start records of the workers that serve now."""
    return [pool.start_record(pid) for pid in pool.workers()]


def wait_for_save(pool, old, saved):
    """Until every worker of before the save has ended and the change is through: the change as
    status gives it."""
    def through():
        if set(pool.workers()) & {int(read_record(p)["pid"]) for p in old}:
            return None
        change = status(pool.supervisor.pid).get("change")
        return change if change and change["state"] != "applying" and \
            change["seenAtMs"] / 1000 >= saved - 1 else None
    return wait_for(through, timeout=SAVE_TIMEOUT, interval=0.1,
                    what="the old workers to leave and the change to go through")


def measure_save(k, saved, until, old_paths, pages, workers, journal):
    """The figures of save `k`, from its pages (sent from the save until the next one), the
    workers' records and the supervisor's events."""
    value = str(k)
    window = [p for p in pages if saved <= p.sent < until]
    new_pages = [p for p in pages if p.good and p.settings.get(SETTING) == value]
    old_pages = [p for p in window if p.good and p.settings.get(SETTING) != value]
    first_new = min(p.done for p in new_pages) if new_pages else None
    last_old = max((p.done for p in old_pages), default=None)
    every_new = first_new
    if last_old is not None and first_new is not None and last_old > first_new:
        every_new = min((p.done for p in new_pages if p.done > last_old), default=None)
    old = [workers.running_at(int(read_record(path)["pid"]), saved) for path in old_paths]
    ends = [r["ended"] for r in old if r and r["ended"] is not None]
    unrecorded = [r for r in old if not r or r["ended"] is None]
    last_end = max(ends) if ends and not unrecorded else None

    # A request an old worker counted but no good page named was taken and lost.
    cut, counted = 0, 0
    shown = collections.defaultdict(set)
    for page in pages:
        if page.good and page.served is not None:
            owner = workers.of_page(page)
            if owner is not None:
                shown[owner["path"]].add(page.served)
    for record in old:
        if record and record["served"] is not None:
            cut += len(set(range(1, record["served"] + 1)) - shown[record["path"]])
            counted += record["served"]
    # An old worker that left no record of its end was ended from outside: a failed request in
    # flight while it was being sent away may have been its.
    since = [e for e in journal if e["timeMs"] / 1000 >= saved]
    drains = {e["pid"]: e["timeMs"] / 1000 for e in since if e["kind"] == "drain-ended"}
    began = {e["pid"]: e["timeMs"] / 1000 for e in since if e["kind"] == "drain-began"}
    for record in unrecorded:
        if record and record["pid"] in drains and record["pid"] in began:
            start, end = began[record["pid"]], drains[record["pid"]]
            cut += sum(1 for p in window if not p.good and p.sent <= end and p.done >= start)

    def first(kind, **fields):
        found = [e["timeMs"] / 1000 - saved for e in journal
                 if e["kind"] == kind and saved <= e["timeMs"] / 1000 < until
                 and all(e.get(f) == v for f, v in fields.items())]
        return (min(found), max(found)) if found else (None, None)

    return {
        "first_new": first_new - saved if first_new is not None else None,
        "every_new": every_new - saved if every_new is not None else None,
        "last_end": last_end - saved if last_end is not None else None,
        "sent": len(window),
        "failed": [p for p in window if not p.good],
        "cut": cut,
        "counted": counted,
        "old_whys": collections.Counter(r["why"] if r and r["why"] else "ended from outside"
                                        for r in old),
        "served_after_save": sum(1 for p in old_pages),
        "seen": first("change-seen")[0],
        "trial": first("worker-started", onTrial=True),
        "asked": first("drain-began"),
        "applied": first("change-applied")[0],
        "drain_ms": [e["lifeMs"] for e in journal if e["kind"] == "drain-ended"
                     and saved <= e["timeMs"] / 1000 < until],
        "at_limit": sum(1 for e in journal if e["kind"] == "drain-ended" and e.get("endedAtLimit")
                        and saved <= e["timeMs"] / 1000 < until),
    }


def seconds(value):
    return "none" if value is None else f"{value:.2f} s"


def span(pair):
    low, high = pair
    if low is None:
        return "none"
    return f"{low:.2f} s" if abs(high - low) < 0.005 else f"{low:.2f}..{high:.2f} s"


def apply_section(args, summary):
    rate = args.rate
    print(f"\n1. php.ini applied under load: nginx in front of a pool of {POOL}, {rate:.0f} "
          f"requests/s, {args.saves} saves of php.ini, each with a new {SETTING}=N")
    pool = start_pool("apply", args)
    nginx, load, pages = None, None, []
    saves = []
    try:
        nginx = Nginx(pool.package.root / "nginx")
        pool.start()
        first_page(nginx, pages)
        time.sleep(SETTLE)
        machine = MachineLoad()
        load = Load(nginx.port, rate, pages)
        time.sleep(1.0)
        for k in range(1, args.saves + 1):
            old = old_workers(pool)
            if None in old:
                raise RuntimeError(f"a serving worker wrote no start record: {pool.workers()}")
            saved = save_php_ini(pool, f"{INI}{SETTING}={k}\n")
            change = wait_for_save(pool, old, saved)
            saves.append((k, saved, old, change))
            print(f"  save {k}: the change {change['state']}, the old workers gone "
                  f"{time.time() - saved:.2f} s after the save (as seen from here)", flush=True)
            time.sleep(BETWEEN_SAVES)
        load.stop()
        busy = str(machine)
        journal = events(pool.supervisor.pid)
        serving = pool.workers()
    finally:
        if load is not None:
            load.stop()
        if nginx is not None:
            nginx.stop()
        pool.close()
    # The last ends are written a moment after the process list shows them gone.
    time.sleep(0.5)
    workers = Workers(pool)
    ends = [s[1] for s in saves[1:]] + [max(p.sent for p in pages) + 1]
    figures = [measure_save(k, saved, until, old, pages, workers, journal)
               for (k, saved, old, _), until in zip(saves, ends)]
    first_save = saves[0][1] if saves else float("inf")
    before = [p for p in pages if p.sent < first_save]
    failed_before = sum(1 for p in before if not p.good)

    print(f"  {'save':>4} {'seen':>7} {'new workers':>13} {'1st new page':>12} "
          f"{'old asked':>13} {'all new':>8} {'last old end':>12} {'applied':>8} "
          f"{'sent':>5} {'failed':>6} {'cut':>4}  old workers' ends")
    for (k, *_), f in zip(saves, figures):
        whys = ", ".join(f"{n} {w}" for w, n in f["old_whys"].most_common())
        print(f"  {k:>4} {seconds(f['seen']):>7} {span(f['trial']):>13} "
              f"{seconds(f['first_new']):>12} "
              f"{span(f['asked']):>13} {seconds(f['every_new']):>8} {seconds(f['last_end']):>12} "
              f"{seconds(f['applied']):>8} {f['sent']:>5} {len(f['failed']):>6} {f['cut']:>4}  "
              f"{whys}")
    drains = [ms for f in figures for ms in f["drain_ms"]]
    if drains:
        print(f"  an old worker took {min(drains)}..{max(drains)} ms from being asked to leave to "
              f"its end (median {statistics.median(drains):.0f} ms); ended at the time limit: "
              f"{sum(f['at_limit'] for f in figures)}")
    print(f"  times from the save: seen = the change noticed (after the quiet second), new workers "
          f"= their starts, old asked = the old workers asked to leave, all new = the page from "
          f"which on every page names the new setting, applied = status calls the change applied")
    print(f"  requests the old workers counted, all saves: {sum(f['counted'] for f in figures)}, "
          f"each named by a good page but {sum(f['cut'] for f in figures)}")
    print(f"  requests before the first save: {len(before)}, failed {failed_before}; sends at most "
          f"{load.lateness * 1000 if load else 0:.1f} ms behind schedule; workers at the end "
          f"{serving}")
    print(f"  during the load the {busy}")
    total_failed = failed_before + sum(len(f["failed"]) for f in figures)
    if total_failed:
        print("  nginx's upstream errors: " + ", ".join(
            f"{n} {what}" for what, n in upstream_errors(nginx.folder / "error.log")))
        for f in figures:
            for p in f["failed"][:5]:
                print(f"    failed: sent at {p.sent:.3f}, after {p.done - p.sent:.3f} s")

    label = f"php.ini save, pool of {POOL}, {rate:.0f}/s"
    if len(figures) < args.saves:
        summary.add(f"{label}: saves measured", str(args.saves), str(len(figures)), False)
    missing = [k for (k, *_), f in zip(saves, figures)
               if None in (f["first_new"], f["every_new"], f["last_end"])]
    for key, name in (("first_new", "-> first page of the new setting"),
                      ("every_new", "-> every page of the new setting")):
        values = [f[key] for f in figures if f[key] is not None]
        summary.add(f"{label} {name}", "-", spread(values) if values else "none", None)
    ends_seen = [f["last_end"] for f in figures if f["last_end"] is not None]
    worst = max(ends_seen) if ends_seen else None
    summary.add(f"{label} -> last old worker ended", f"< {GOAL_LAST_OLD_END:.0f} s",
                spread(ends_seen) if ends_seen else "none",
                worst is not None and worst < GOAL_LAST_OLD_END and not missing)
    if missing:
        print(f"  saves with a figure missing (a worker left no record of its end, or no page of "
              f"the new setting came): {missing}")
    sent = len(before) + sum(f["sent"] for f in figures)
    summary.add(f"{label}: requests failed", f"0 of {sent}", f"{total_failed} of {sent}",
                total_failed == 0)
    cut = sum(f["cut"] for f in figures)
    summary.add(f"{label}: requests cut", "0", str(cut), cut == 0)


# 2. Broken php.ini under load --------------------------------------------------------------------


def broken_section(args, summary):
    rate = args.rate
    print(f"\n2. broken php.ini under load: pool of {POOL}, {rate:.0f} requests/s, php.ini saved "
          f"with exit=255, watched for {args.broken_seconds:.0f} s")
    pool = start_pool("broken", args)
    nginx, load, pages = None, None, []
    try:
        nginx = Nginx(pool.package.root / "nginx")
        pool.start()
        first_page(nginx, pages)
        time.sleep(SETTLE)
        load = Load(nginx.port, rate, pages)
        time.sleep(1.0)
        serving = pool.workers()
        saved = save_php_ini(pool, f"{INI}exit=255\n")
        said, asked, change = None, None, None
        while time.time() - saved < SAVE_TIMEOUT:
            asked = time.time()
            change = status(pool.supervisor.pid).get("change")
            if change and change["state"] == "failed" and change["seenAtMs"] / 1000 >= saved - 1:
                said = time.time()
                break
            time.sleep(0.05)
        time.sleep(max(0.0, saved + args.broken_seconds - time.time()))
        after = pool.workers()
        healthy = harness.ctl("status").returncode
        load.stop()
        journal = events(pool.supervisor.pid)
    finally:
        if load is not None:
            load.stop()
        if nginx is not None:
            nginx.stop()
        pool.close()
    time.sleep(0.5)
    workers = Workers(pool)
    window = [p for p in pages if p.sent >= saved]
    failed = [p for p in pages if not p.good]
    strangers = collections.Counter(p.pid for p in window if p.good and p.pid not in serving)
    fresh = [r for r in workers.all() if r["entered"] > saved]
    failed_at = next((e["timeMs"] / 1000 - saved for e in journal
                      if e["kind"] == "change-failed" and e["timeMs"] / 1000 >= saved), None)
    # Judged by the supervisor's own stamps: Wine takes tens of milliseconds to bring a process
    # to its first instruction, so a start asked for before the failure may enter after it.
    later = [e for e in journal if e["kind"] in ("worker-started", "start-failed")
             and (failed_at is None or e["timeMs"] / 1000 > saved + failed_at)]
    unchanged = after == serving and not strangers
    print(f"  serving workers {serving} before the save, {after} {args.broken_seconds:.0f} s after "
          f"it; pages after the save from other workers: {dict(strangers) or 'none'}")
    print("  workers started after the save: " + (", ".join(
        f"{r['pid']} at +{r['entered'] - saved:.2f} s, "
        + (f"exit {r['code']} ({r['why']}) after {(r['ended'] - r['entered']) * 1000:.0f} ms"
           if r["ended"] is not None else "no end recorded") for r in fresh) or "none"))
    print(f"  starts the supervisor made after the change failed: {len(later)}; phpkeeperctl "
          f"status exit code {healthy} (0: every slot runs)")
    if change is not None:
        print(f"  the change as status gives it: {change['state']}, exit code "
              f"{change['exitCode']}, failure {change['failure']!r}")
    if said is not None:
        print(f"  status said 'failed' in the answer to a question asked {asked - saved:.2f} s "
              f"after the save (answered at {said - saved:.2f} s); the change-failed event is "
              f"stamped {seconds(failed_at)} after the save")
    if failed:
        print("  nginx's upstream errors: " + ", ".join(
            f"{n} {what}" for what, n in upstream_errors(nginx.folder / "error.log")))
    label = "broken php.ini (exit=255)"
    summary.add(f"{label}: requests failed", f"0 of {len(pages)}", f"{len(failed)} of {len(pages)}",
                not failed)
    summary.add(f"{label}: serving workers unchanged", "yes",
                "yes" if unchanged else f"no: {serving} -> {after}", unchanged)
    summary.add(f"{label}: save -> status says failed", "-",
                f"{said - saved:.2f} s" if said is not None else "never", None if said else False)


# 3. Idle cost ------------------------------------------------------------------------------------


class CpuAndWakes(CpuMeter):
    """CPU time and the number of times the process's threads were put on a CPU, which counts
    every wake-up: both read from schedstat, thread by thread, as CpuMeter reads the time."""

    def __init__(self, unix_pid, interval=0.05):
        self.slices, self.first_slices = {}, None
        super().__init__(unix_pid, interval)

    def sample(self):
        with self.lock:
            for task in Path(f"/proc/{self.unix_pid}/task").iterdir():
                try:
                    fields = (task / "schedstat").read_text().split()
                    self.last[task.name], self.slices[task.name] = int(fields[0]), int(fields[2])
                except (OSError, ValueError, IndexError):
                    continue
            if self.first_slices is None:
                self.first_slices = dict(self.slices)

    def wakes(self):
        with contextlib.suppress(OSError):
            self.sample()
        with self.lock:
            return sum(n - self.first_slices.get(tid, 0) for tid, n in self.slices.items())


def idle_run(args, watching):
    extra = "" if watching else "phpwatch=0\r\n"
    pool = start_pool("idle-" + ("on" if watching else "off"), args, extra)
    try:
        pool.start()
        said = status(pool.supervisor.pid)
        if said["settings"]["watching"] != watching:
            raise RuntimeError(f"watching is {said['settings']['watching']}, not {watching}")
        watched = sum(1 for w in said["watches"] if w["watched"])
        # Past the workers' start-up and the answer to the status question.
        time.sleep(2)
        machine = MachineLoad()
        own, server = CpuAndWakes(pool.unix_pid()), CpuMeter(wineserver_pid())
        time.sleep(args.idle)
        used = own.seconds(), own.wakes(), server.seconds()
        busy = str(machine)
        own.stop()
        server.stop()
    finally:
        pool.close()
    return (*used, watched, busy)


def idle_section(args, summary):
    print(f"\n3. idle cost: a pool of {POOL}, {args.idle:.0f} s of idle supervision, watching on "
          f"and phpwatch=0 in turns, {args.idle_runs} runs each")
    runs = {True: [], False: []}
    for i in range(args.idle_runs):
        for watching in (False, True):
            cpu, wakes, server, watched, busy = idle_run(args, watching)
            runs[watching].append((cpu, wakes, server))
            print(f"  run {i + 1}, {'watching on ' if watching else 'phpwatch=0 '}: supervisor CPU "
                  f"{cpu * 1000:7.1f} ms, woken {wakes:5} times; wineserver CPU "
                  f"{server * 1000:7.1f} ms; folders watched {watched}; the {busy}", flush=True)
    on = [cpu for cpu, *_ in runs[True]]
    off = [cpu for cpu, *_ in runs[False]]
    noise = max(off) - min(off)
    difference = statistics.median(on) - statistics.median(off)
    wakes_on = statistics.median(w for _, w, _ in runs[True])
    wakes_off = statistics.median(w for _, w, _ in runs[False])
    server_on = statistics.median(s for *_, s in runs[True])
    server_off = statistics.median(s for *_, s in runs[False])
    print(f"  medians: supervisor CPU {statistics.median(on) * 1000:.1f} ms on, "
          f"{statistics.median(off) * 1000:.1f} ms off ({difference * 1000:+.1f} ms); woken "
          f"{wakes_on:.0f} times on, {wakes_off:.0f} off; wineserver {server_on * 1000:.1f} ms on, "
          f"{server_off * 1000:.1f} ms off")
    print(f"  measurable: a difference of the medians larger than the spread of the phpwatch=0 "
          f"runs ({noise * 1000:.1f} ms here; the watching-on runs spread "
          f"{(max(on) - min(on)) * 1000:.1f} ms)")
    label = f"idle {args.idle:.0f} s, pool of {POOL}: supervisor CPU"
    summary.add(f"{label}, watching on", "-", spread(on, "ms", 1000, 1), None)
    summary.add(f"{label}, phpwatch=0", "-", spread(off, "ms", 1000, 1), None)
    ok = abs(difference) <= noise if args.idle_runs > 1 else None
    summary.add(f"{label}, on minus off", f"|d| <= {noise * 1000:.1f} ms",
                f"{difference * 1000:+.1f} ms", ok)
    summary.add(f"idle {args.idle:.0f} s: wake-ups, on / off (medians)", "-",
                f"{wakes_on:.0f} / {wakes_off:.0f}", None)


SECTIONS = {
    "apply": apply_section,
    "broken": broken_section,
    "idle": idle_section,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", default=",".join(SECTIONS),
                        help="sections to run, of " + ",".join(SECTIONS))
    parser.add_argument("--saves", type=int, default=5, help="apply: saves of php.ini")
    parser.add_argument("--rate", type=float, default=200.0,
                        help="apply, broken: requests per second")
    # One periodic check (10 s) falls in it after the change has failed.
    parser.add_argument("--broken-seconds", type=float, default=13.0,
                        help="broken: how long after the save the pool is watched")
    parser.add_argument("--idle", type=float, default=60.0, help="idle: seconds measured per run")
    # The spread of a few runs is the noise the difference is judged against; on a machine that
    # does other work, three runs can spread less than the next one strays.
    parser.add_argument("--idle-runs", type=int, default=4, help="idle: runs of each case")
    parser.add_argument("--max-requests", type=int, default=0,
                        help="PHP_FCGI_MAX_REQUESTS of the workers (0: they never recycle)")
    args = parser.parse_args()
    chosen = args.only.split(",")
    if unknown := set(chosen) - set(SECTIONS):
        parser.error(f"unknown sections: {', '.join(sorted(unknown))}")
    summary = Summary()

    def run_sections():
        for name in chosen:
            try:
                SECTIONS[name](args, summary)
            except Exception as error:  # noqa: BLE001 - the other sections still run
                traceback.print_exc()
                summary.add(f"{name}: ran to its end", "yes", f"failed: {type(error).__name__}",
                            False)

    outcome = run_guarded((harness.PHPKEEPER, harness.STANDIN, harness.WINTOOL, harness.CTL),
                          ROOT, run_sections)
    if outcome is None:
        return 1
    took, interrupted = outcome
    summary.print()
    print("\n" + took_text(took))
    if interrupted:
        return 130
    return 0 if summary.ok() else 1


if __name__ == "__main__":
    sys.exit(main())
