#!/usr/bin/env python3
"""Server CPU seconds per GiB moved, for quaywire and the peer servers side by side.

Each server is started in turn (a peer name runs through the shared benchmark's peers.sh;
NAME=COMMAND runs COMMAND with PORT, ROOT, FTP_USER and FTP_PASS in its environment, as
compare.sh does), the big file is downloaded once untimed (page cache), then downloaded and
uploaded --repeat times with curl while the CPU time of the server's whole process tree is
read before and after (a cpuacct cgroup holding the server, so fork-per-session servers are
charged for their sessions; the /proc sums of the tree where no cgroup can be made).

    bench/server_cpu.py --bench /tmp/bench vsftpd pure-ftpd proftpd \\
        'quaywire=exec build/apps/quaywire/quaywire -i 127.0.0.1 -p $PORT -d $ROOT -u $FTP_USER -w'

Needs QUAYWIRE_PASSWORD (or whatever COMMAND reads) set to FTP_PASS for the quaywire column,
the fixtures of make_fixtures.sh under --root, and root for the peers.
"""
import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

GIB = 1 << 30
USER, PASSWORD = 'bench', 'benchpw'


def tree_pids(root):
    children = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % entry) as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def tree_cpu_seconds(root):
    ticks = 0
    for pid in tree_pids(root):
        try:
            with open('/proc/%d/stat' % pid) as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        # utime stime cutime cstime (fields 14-17 of the line; 12-15 after the name).
        ticks += sum(int(v) for v in fields[11:15])
    return ticks / os.sysconf('SC_CLK_TCK')


class CpuMeter:
    """CPU time of a server and everything it forks from now on.

    A cgroup (v1 cpuacct) counts processes that are gone too, whoever reaps them: a server
    that ignores SIGCHLD never adds its sessions to its own cutime. Without a writable
    cpuacct hierarchy the /proc sums of the process tree are used instead."""

    ROOT = '/sys/fs/cgroup/cpuacct'

    def __init__(self, name, pid):
        self.pid, self.group = pid, None
        group = os.path.join(self.ROOT, 'server_cpu_%s_%d' % (name, os.getpid()))
        try:
            os.makedirs(group, exist_ok=True)
            for member in tree_pids(pid):
                try:
                    with open(os.path.join(group, 'cgroup.procs'), 'w') as f:
                        f.write(str(member))
                except OSError as e:
                    if member == pid:
                        raise
                    print('pid %d not moved: %s' % (member, e), file=sys.stderr)
            self.group = group
        except OSError as e:
            print('no cpuacct cgroup (%s); counting the /proc process tree' % e, file=sys.stderr)
            try:
                os.rmdir(group)
            except OSError:
                pass

    def seconds(self):
        if not self.group:
            return tree_cpu_seconds(self.pid)
        with open(os.path.join(self.group, 'cpuacct.usage')) as f:
            return int(f.read()) / 1e9

    def close(self):
        if self.group:
            for _ in range(50):
                try:
                    os.rmdir(self.group)
                    return
                except OSError:
                    time.sleep(0.1)


def greets(port):
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=2) as s:
            return s.recv(64).startswith(b'220')
    except OSError:
        return False


def start(spec, args):
    name, _, command = spec.partition('=')
    if not command:
        subprocess.run([os.path.join(args.bench, 'peers.sh'), 'start', name, str(args.port),
                        args.root], check=True, stdout=subprocess.DEVNULL)
        pid = int(subprocess.check_output([os.path.join(args.bench, 'peers.sh'), 'status',
                                           name]).split()[0])
        stop = lambda: subprocess.run([os.path.join(args.bench, 'peers.sh'), 'stop', name],
                                      stdout=subprocess.DEVNULL)
    else:
        env = dict(os.environ, PORT=str(args.port), ROOT=args.root, FTP_USER=USER,
                   FTP_PASS=PASSWORD)
        proc = subprocess.Popen(['bash', '-c', command], env=env, start_new_session=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pid = proc.pid

        def stop():
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=10)
    for _ in range(50):
        if greets(args.port):
            return name, pid, stop
        time.sleep(0.2)
    stop()
    raise SystemExit('%s did not greet on port %d' % (name, args.port))


def curl(args, *extra):
    url = 'ftp://127.0.0.1:%d/' % args.port
    out = subprocess.run(['curl', '-sS', '--fail', '--user', '%s:%s' % (USER, PASSWORD),
                          '-w', '%{time_total}'] + [a.replace('URL/', url) for a in extra],
                         check=True, capture_output=True, text=True)
    return float(out.stdout)


def measure(meter, args, transfer):
    seconds, cpu = [], []
    for _ in range(args.repeat):
        before = meter.seconds()
        seconds.append(transfer())
        time.sleep(0.3)  # let the session end, so all of its CPU is counted
        cpu.append(meter.seconds() - before)
    return GIB / statistics.median(seconds) / 1e6, statistics.median(cpu)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--bench', default='/tmp/bench', help='the shared benchmark (peers.sh)')
    ap.add_argument('--root', default='/tmp/ftpbench-root')
    ap.add_argument('--port', type=int, default=21995)
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('servers', nargs='+')
    args = ap.parse_args()
    big = os.path.join(args.root, 'big/1GiB.bin')
    if os.path.getsize(big) != GIB:
        raise SystemExit('%s is not 1 GiB' % big)
    rows = []
    for spec in args.servers:
        name, pid, stop = start(spec, args)
        meter = CpuMeter(name, pid)
        try:
            curl(args, '-o', '/dev/null', 'URL/big/1GiB.bin')
            down = measure(meter, args,
                           lambda: curl(args, '-o', '/dev/null', 'URL/big/1GiB.bin'))
            up = measure(meter, args, lambda: curl(args, '-T', big, 'URL/upload/cpu_probe.bin'))
        finally:
            stop()
            meter.close()
            try:
                os.unlink(os.path.join(args.root, 'upload/cpu_probe.bin'))
            except OSError:
                pass
        rows.append((name, down, up))
        print('%s: download %.0f MB/s %.3f CPU s/GiB, upload %.0f MB/s %.3f CPU s/GiB'
              % (name, down[0], down[1], up[0], up[1]), file=sys.stderr, flush=True)
        time.sleep(2)
    print('%-10s %10s %12s %10s %12s' % ('server', 'down MB/s', 'down CPU s', 'up MB/s',
                                         'up CPU s'))
    for name, down, up in rows:
        print('%-10s %10.0f %12.3f %10.0f %12.3f' % (name, down[0], down[1], up[0], up[1]))
    print('(CPU seconds of the server process tree per GiB, median of %d)' % args.repeat)


if __name__ == '__main__':
    main()
