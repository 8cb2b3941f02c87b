#!/usr/bin/env python3
"""Runs a command with a temporary folder and a process tree of its own, then fails naming what of
either outlives it.

    contained.py <command> [arguments...]

The command gets a fresh TMPDIR, and this process becomes the reaper of everything the command
starts: a program that outlives the test that started it (a daemon that forked away, a child whose
parent crashed) is handed to us by the kernel instead of to init. Only what this command started is
counted, so other runs on the same machine do not matter. When the command ends, what is still
running gets a few seconds to end by itself, then it is named, ended, and the run fails; so does
anything left in the temporary folder, which is then removed. The exit status is 9 when something
was left behind, else the command's.
"""

import ctypes
import os
import select
import shutil
import signal
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
GRACE_SECONDS = 5.0


def become_reaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap_ended():
    """Collects every child that has ended, without waiting."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def processes():
    """{pid: (parent pid, state, command line)} of every process we may look at."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read().decode(errors="replace")
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: the fields follow its last ")".
        fields = stat[stat.rfind(")") + 2:].split()
        out[int(name)] = (int(fields[1]), fields[0], cmd or stat[stat.find("(") + 1:stat.rfind(")")])
    return out


def descendants(root_pid):
    """Live processes below root_pid, parents before children: (pid, depth, command line)."""
    table = processes()
    children = {}
    for pid, (ppid, state, cmd) in table.items():
        if state != "Z":
            children.setdefault(ppid, []).append(pid)
    out = []

    def walk(pid, depth):
        for child in sorted(children.get(pid, [])):
            out.append((child, depth, table[child][2]))
            walk(child, depth + 1)

    walk(root_pid, 0)
    return out


def wait_for_leftovers(deadline):
    """Waits until no process of ours is left or the deadline passes; returns what is left."""
    while True:
        reap_ended()
        left = descendants(os.getpid())
        remaining = deadline - time.monotonic()
        if not left or remaining <= 0:
            return left
        # Sleep until one of our direct children ends (its pidfd turns readable), not for a set time.
        poller = select.poll()
        fds = []
        for pid, depth, _ in left:
            if depth != 0:
                continue
            try:
                fd = os.pidfd_open(pid)
            except OSError:
                continue
            fds.append(fd)
            poller.register(fd, select.POLLIN)
        try:
            if fds:
                poller.poll(remaining * 1000)
        finally:
            for fd in fds:
                os.close(fd)


def end_all(left):
    for pid, _, _ in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    # Grandchildren of a killed child come to us as orphans: keep collecting until none is left.
    deadline = time.monotonic() + GRACE_SECONDS
    while descendants(os.getpid()) and time.monotonic() < deadline:
        for pid, _, _ in descendants(os.getpid()):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            break
    reap_ended()


def temp_leftovers(tmp):
    names = []
    for entry in sorted(os.listdir(tmp)):
        path = os.path.join(tmp, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            inside = []
            for root, dirs, files in os.walk(path):
                inside += [os.path.relpath(os.path.join(root, n), path) for n in sorted(dirs) + sorted(files)]
            names.append(f"{entry}/ ({len(inside)} entries inside)")
            # Which test left it shows in the names of what is inside.
            names += [f"  {n}" for n in inside[:12]]
        else:
            names.append(entry)
    return names


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    become_reaper()
    # Short, so that Unix socket names made inside still fit their 108 bytes.
    tmp = tempfile.mkdtemp(prefix="velmora-run-", dir=os.environ.get("TMPDIR") or "/tmp")
    env = dict(os.environ, TMPDIR=tmp)
    child = os.fork()
    if child == 0:
        try:
            os.execvpe(sys.argv[1], sys.argv[1:], env)
        except OSError as e:
            print(f"contained: cannot run {sys.argv[1]}: {e}", file=sys.stderr)
            os._exit(127)

    def forward(signum, _frame):
        try:
            os.kill(child, signum)
        except ProcessLookupError:
            pass

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, forward)

    # Orphans that end while the command runs are collected here too.
    status = 0
    while True:
        pid, wstatus = os.waitpid(-1, 0)
        if pid == child:
            status = os.waitstatus_to_exitcode(wstatus)
            status = 128 - status if status < 0 else status
            break

    failed = False
    left = wait_for_leftovers(time.monotonic() + GRACE_SECONDS)
    if left:
        failed = True
        print("---- left running by the run ----")
        for pid, depth, cmd in left:
            print(f"{'  ' * depth}{pid}: {cmd[:300]}")
        end_all(left)
    leftover_files = temp_leftovers(tmp)
    if leftover_files:
        failed = True
        print(f"---- left in the temporary folder {tmp} ----")
        for name in leftover_files[:100]:
            print(name)
    shutil.rmtree(tmp, ignore_errors=True)
    return 9 if failed else status


if __name__ == "__main__":
    sys.exit(main())
