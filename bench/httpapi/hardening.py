#!/usr/bin/python3
"""Hardening figures of the local HTTP API with its default limits (8 KiB line, 10 s idle, 512 connections).

Usage: bench/httpapi/hardening.py BUILD_DIR [SOAK_SECONDS]
Starts httpapi_benchserver, then: a 1 MiB request line without CR LF, 200 silent connections with a normal
request in between, and a wrk soak with 200 connections; prints the server's memory around each step.
"""
import re
import socket
import subprocess
import sys
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0])
    return fields


def request(port, path):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return time.monotonic() - start, data


def long_line(port, pid):
    before = memory(pid)
    s = socket.create_connection(("127.0.0.1", port))
    sent = 0
    payload = b"GET /" + b"a" * (1024 * 1024)
    start = time.monotonic()
    try:
        while sent < len(payload):
            sent += s.send(payload[sent:sent + 65536])
    except OSError:
        pass
    answer = b""
    try:
        s.settimeout(15)
        while chunk := s.recv(65536):
            answer += chunk
        closed = True
    except ConnectionResetError:
        closed = True
    except socket.timeout:
        closed = False
    s.close()
    after = memory(pid)
    status = answer.split(b"\r\n", 1)[0].decode(errors="replace") or "(reset before the answer was read)"
    print(f"1 MiB line without CR LF: sent {sent} bytes before the server stopped taking them, "
          f"closed={closed} after {time.monotonic() - start:.2f}s, answer: {status}; "
          f"RSS {before['VmRSS']} -> {after['VmRSS']} kB, peak {before['VmHWM']} -> {after['VmHWM']} kB")


def silent_connections(port, count=200):
    sockets, opened_at = [], []
    for _ in range(count):
        sockets.append(socket.create_connection(("127.0.0.1", port)))
        opened_at.append(time.monotonic())
    closed_at = [None] * count

    def watch(i, s):
        s.settimeout(30)
        try:
            s.recv(1)
        except OSError:
            pass
        closed_at[i] = time.monotonic() - opened_at[i]

    watchers = [threading.Thread(target=watch, args=(i, s)) for i, s in enumerate(sockets)]
    for w in watchers:
        w.start()
    time.sleep(2)
    elapsed, data = request(port, "/getStatus?format=json")
    ok = data.startswith(b"HTTP/1.1 200")
    for w in watchers:
        w.join()
    for s in sockets:
        s.close()
    times = [t for t in closed_at if t is not None]
    print(f"{count} silent connections: all closed={len(times) == count}, each after {min(times):.2f}s to "
          f"{max(times):.2f}s of silence; a normal request meanwhile answered in {elapsed * 1000:.1f} ms (200: {ok})")


def soak(port, pid, seconds):
    url = f"http://127.0.0.1:{port}/getStatus?format=json"
    subprocess.run(["wrk", "-t2", "-c200", "-d5s", "-H", "Connection: close", url], capture_output=True)
    before = memory(pid)
    out = subprocess.run(["wrk", "-t2", "-c200", f"-d{seconds}s", "-H", "Connection: close", url],
                         capture_output=True, text=True).stdout
    after = memory(pid)
    requests = re.search(r"(\d+) requests in", out).group(1)
    errors = re.search(r"Socket errors:.*", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    growth = 100.0 * (after["VmRSS"] - before["VmRSS"]) / before["VmRSS"]
    print(f"wrk 200 connections {seconds}s: {requests} requests, "
          f"{errors.group(0) if errors else 'no socket errors'}, non-2xx {non2xx.group(1) if non2xx else 0}; "
          f"RSS after warm-up {before['VmRSS']} kB -> {after['VmRSS']} kB ({growth:+.1f}%)")


def main():
    build = sys.argv[1]
    soak_seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    port = free_port()
    server = subprocess.Popen([f"{build}/bin/httpapi_benchserver", str(port)], stdout=subprocess.DEVNULL)
    try:
        for _ in range(50):
            try:
                request(port, "/getPin")
                break
            except OSError:
                time.sleep(0.1)
        print(f"server RSS at start {memory(server.pid)['VmRSS']} kB")
        long_line(port, server.pid)
        silent_connections(port)
        soak(port, server.pid, soak_seconds)
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
