#!/usr/bin/env bash
# The metrics page against the status route, and what counting the answers costs, all measured in this run.
# Two API servers run side by side: one as the program runs it, one with the counting of HTTP answers
# switched off (--no-count). wrk, 50 connections, no keep-alive. The machine is shared, so every figure is
# the total over ROUNDS rounds that alternate between the things compared:
#   metrics/status   /metrics against /getStatus?format=json on the counting server (goal >= 0.8)
#   counted/uncounted /getStatus?format=json on the counting server against the other one (goal >= 0.97)
# Usage: bench/httpapi/metrics_bench.sh BUILD_DIR [SECONDS] [ROUNDS]   (needs wrk, curl)
set -euo pipefail

build=${1:?build dir}
seconds=${2:-20}
rounds=${3:-10}
connections=50
bin=$build/bin
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
start_server() {
    "$bin/httpapi_benchserver" "$@" > /dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$1/getPin" && return 0; sleep 0.1; done
    echo "server on port $1 did not start" >&2
    exit 1
}
counting=$(free_port)
start_server "$counting"
uncounted=$(free_port)
start_server "$uncounted" --no-count

round_seconds=$(( seconds / rounds > 0 ? seconds / rounds : 1 ))
seconds=$(( round_seconds * rounds ))
wrk_requests() {
    local out
    out=$(wrk -t2 -c$connections -d"${round_seconds}s" -H "Connection: close" "$1")
    echo "$out" | grep -E "Socket errors|Non-2xx" | sed "s|^|  wrk $1: |" >&2 || true
    echo "$out" | awk '/requests in/ {print $1}'
}
rate() { awk -v n="$1" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

status=0 metrics=0 counted=0 plain=0
for round in $(seq "$rounds"); do
    # Alternate which side goes first, so a drifting load favours neither.
    if [ $((round % 2)) -eq 1 ]; then
        status=$((status + $(wrk_requests "http://127.0.0.1:$counting/getStatus?format=json")))
        metrics=$((metrics + $(wrk_requests "http://127.0.0.1:$counting/metrics")))
        counted=$((counted + $(wrk_requests "http://127.0.0.1:$counting/getStatus?format=json")))
        plain=$((plain + $(wrk_requests "http://127.0.0.1:$uncounted/getStatus?format=json")))
    else
        metrics=$((metrics + $(wrk_requests "http://127.0.0.1:$counting/metrics")))
        status=$((status + $(wrk_requests "http://127.0.0.1:$counting/getStatus?format=json")))
        plain=$((plain + $(wrk_requests "http://127.0.0.1:$uncounted/getStatus?format=json")))
        counted=$((counted + $(wrk_requests "http://127.0.0.1:$counting/getStatus?format=json")))
    fi
done

metrics_bytes=$(curl -s "http://127.0.0.1:$counting/metrics" | wc -c)
printf '%-34s %9s %9s %7s\n' comparison "a_rps" "b_rps" "a/b"
printf '%-34s %9s %9s %7s\n' "/metrics vs /getStatus" "$(rate "$metrics")" "$(rate "$status")" "$(ratio "$metrics" "$status")"
printf '%-34s %9s %9s %7s\n' "/getStatus counted vs not counted" "$(rate "$counted")" "$(rate "$plain")" "$(ratio "$counted" "$plain")"
echo "$rounds rounds of ${round_seconds}s each per figure; metrics page $metrics_bytes bytes"
