#!/usr/bin/env python3
"""The event stream under load, against peers measured in the same run.

1. 32 clients, 1000 events, one of them stalled (connected, never reading): the time the 31 readers need for
   the 1000 events, against the same with 32 readers and nobody stalled, and the server's RSS growth.
2. /getStatus?format=json requests/s (httpapi_loadclient, 50 connections) with 32 event clients connected,
   against none, in alternating rounds, and the server's CPU per answer.

Usage: bench/events/events_bench.py BUILD_DIR [ROUNDS] [SECONDS]
Prints the load average with each figure; measure only when it is below 1.5.
"""
import os
import select
import socket
import statistics
import subprocess
import sys
import time

build = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
bin_dir = os.path.join(build, "bin")
CLIENTS = 32
EVENTS = 1000


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def load():
    return open("/proc/loadavg").read().split()[0]


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_server(*args):
    port = free_port()
    proc = subprocess.Popen([os.path.join(bin_dir, "httpapi_benchserver"), str(port), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    proc.stdout.readline()  # "listening PORT"
    return proc, port


def open_stream(port, stalled=False):
    s = socket.socket()
    if stalled:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /events HTTP/1.1\r\nHost: bench\r\n\r\n")
    return s


def last_id(buffer):
    """The id of the newest whole event in the bytes so far, or -1."""
    end = buffer.rfind(b"\n\n")
    start = buffer.rfind(b"id: ", 0, end if end >= 0 else 0)
    if end < 0 or start < 0:
        return -1
    return int(buffer[start + 4:buffer.index(b"\n", start)])


def thousand_events(port, stalled):
    """Seconds the slowest reader needs for EVENTS events, and the server's RSS growth meanwhile (KB)."""
    readers = [open_stream(port) for _ in range(CLIENTS - (1 if stalled else 0))]
    stuck = open_stream(port, stalled=True) if stalled else None
    buffers = {s: b"" for s in readers}
    # Everyone is connected once each has had its first event.
    while min(last_id(b) for b in buffers.values()) < 0:
        for s in select.select(readers, [], [], 1.0)[0]:
            buffers[s] = buffers[s][-4096:] + s.recv(65536)
    start_id = max(last_id(b) for b in buffers.values())
    rss_before = rss_kb(server.pid)
    began = time.monotonic()
    done = {}
    while len(done) < len(readers):
        for s in select.select([r for r in readers if r not in done], [], [], 5.0)[0]:
            buffers[s] = buffers[s][-4096:] + s.recv(65536)
            if last_id(buffers[s]) >= start_id + EVENTS:
                done[s] = time.monotonic() - began
    rss_after = rss_kb(server.pid)
    for s in readers + ([stuck] if stuck else []):
        s.close()
    time.sleep(0.3)
    return max(done.values()), statistics.median(done.values()), rss_after - rss_before


# 1. A stalled client among 32, 1000 events at one event per 2 ms poll.
server, port = start_server("--churn", "2")
try:
    print(f"{CLIENTS} clients x {EVENTS} events (load {load()})")
    peer, stalled = [], []
    growth = []
    for _ in range(rounds):
        peer.append(thousand_events(port, False))
        stalled.append(thousand_events(port, True))
        growth.append(stalled[-1][2])
    slowest_peer = statistics.median(r[0] for r in peer)
    slowest_stalled = statistics.median(r[0] for r in stalled)
    print(f"  slowest reader, nobody stalled: {slowest_peer:.3f} s; with one stalled: {slowest_stalled:.3f} s;"
          f" ratio {slowest_stalled / slowest_peer:.2f} (load {load()})")
    print(f"  server RSS growth over {EVENTS} events with one stalled: max {max(growth) / 1024:.1f} MB"
          f" (rounds: {', '.join(f'{g / 1024:.1f}' for g in growth)}); RSS now {rss_kb(server.pid) / 1024:.1f} MB")
finally:
    server.terminate()
    server.wait()

# 2. /getStatus with and without 32 event clients, the stream at its usual 200 ms poll.
server, port = start_server("--churn", "200")
try:
    def status_rps(cpu_per_request):
        cpu = cpu_seconds(server.pid)
        out = subprocess.run([os.path.join(bin_dir, "httpapi_loadclient"), str(port), "/getStatus?format=json", "50",
                              str(seconds)], capture_output=True, text=True).stdout
        fields = dict(item.split("=") for item in out.split())
        cpu_per_request.append((cpu_seconds(server.pid) - cpu) / int(fields["requests"]))
        return int(fields["requests"]) / seconds

    without, with_clients = [], []
    # The server's CPU per answer: less at the mercy of the load client sharing the machine than the rate.
    cpu_without, cpu_with = [], []
    for _ in range(rounds):
        without.append(status_rps(cpu_without))
        streams = [open_stream(port) for _ in range(CLIENTS)]
        time.sleep(0.5)
        # At 5 events a second the kernel's buffers hold what the clients are sent meanwhile; they read it after.
        with_clients.append(status_rps(cpu_with))
        for s in streams:
            s.setblocking(False)
            try:
                s.recv(1 << 20)
            except BlockingIOError:
                pass
            s.close()
        time.sleep(0.3)
    # Medians: a round now and then is slowed by what else the two cores run, with or without event clients.
    a, b = statistics.median(without), statistics.median(with_clients)
    print(f"/getStatus requests/s (median of {rounds} rounds): without event clients {a:.0f}, with {CLIENTS} {b:.0f};"
          f" ratio {b / a:.3f} (load {load()})")
    a, b = statistics.median(cpu_without) * 1e6, statistics.median(cpu_with) * 1e6
    print(f"  server CPU per answer (median of rounds): without {a:.1f} us, with {CLIENTS} {b:.1f} us;"
          f" ratio {b / a:.3f}")
finally:
    server.terminate()
    server.wait()
