#!/usr/bin/env bash
# The metrics page against the status route, and what counting the answers costs, all measured in this run.
# Three API servers run side by side: two as the program runs it, one with the counting of HTTP answers
# switched off (--no-count). wrk, 50 connections, no keep-alive. The machine is shared, so every figure is
# the total over ROUNDS rounds that alternate between the things compared:
#   metrics/status   /metrics against /getStatus?format=json on the first counting server (goal >= 0.8)
#   counted/uncounted /getStatus?format=json on the second counting server against the one that does not
#                    count (goal >= 0.97); these two get the same requests and nothing else
# Beside the rates: the server's own CPU time (user + system) per request, which the load from other work on
# the machine disturbs less than the rates.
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
    server_pid=$!
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$1/getPin" && return 0; sleep 0.1; done
    echo "server on port $1 did not start" >&2
    exit 1
}
declare -A pid_of
counting=$(free_port)
start_server "$counting"
pid_of[$counting]=$server_pid
counted_twin=$(free_port)
start_server "$counted_twin"
pid_of[$counted_twin]=$server_pid
uncounted=$(free_port)
start_server "$uncounted" --no-count
pid_of[$uncounted]=$server_pid

round_seconds=$(( seconds / rounds > 0 ? seconds / rounds : 1 ))
seconds=$(( round_seconds * rounds ))
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Adds the requests of one run to requests[NAME] and the server's CPU ticks to ticks[NAME].
declare -A requests ticks
run() {
    local name=$1 port=$2 path=$3 out before
    before=$(cpu_ticks "${pid_of[$port]}")
    out=$(wrk -t2 -c$connections -d"${round_seconds}s" -H "Connection: close" "http://127.0.0.1:$port$path")
    ticks[$name]=$(( ${ticks[$name]:-0} + $(cpu_ticks "${pid_of[$port]}") - before ))
    echo "$out" | grep -E "Socket errors|Non-2xx" | sed "s|^|  wrk $path: |" >&2 || true
    requests[$name]=$(( ${requests[$name]:-0} + $(echo "$out" | awk '/requests in/ {print $1}') ))
}
rate() { awk -v n="${requests[$1]}" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }'; }
ratio() { awk -v a="${requests[$1]}" -v b="${requests[$2]}" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
cpu_us() {
    awk -v t="${ticks[$1]}" -v n="${requests[$1]}" -v hz="$(getconf CLK_TCK)" \
        'BEGIN { printf "%.1f", (n > 0 ? t / hz * 1e6 / n : 0) }'
}

for round in $(seq "$rounds"); do
    # Alternate which side goes first, so a drifting load favours neither.
    if [ $((round % 2)) -eq 1 ]; then
        run status "$counting" "/getStatus?format=json"
        run metrics "$counting" /metrics
        run counted "$counted_twin" "/getStatus?format=json"
        run plain "$uncounted" "/getStatus?format=json"
    else
        run metrics "$counting" /metrics
        run status "$counting" "/getStatus?format=json"
        run plain "$uncounted" "/getStatus?format=json"
        run counted "$counted_twin" "/getStatus?format=json"
    fi
done

metrics_bytes=$(curl -s "http://127.0.0.1:$counting/metrics" | wc -c)
row() {
    printf '%-34s %9s %9s %7s %11s %11s\n' "$1" "$(rate "$2")" "$(rate "$3")" "$(ratio "$2" "$3")" "$(cpu_us "$2")" \
        "$(cpu_us "$3")"
}
printf '%-34s %9s %9s %7s %11s %11s\n' comparison a_rps b_rps a/b a_cpu_us/req b_cpu_us/req
row "/metrics vs /getStatus" metrics status
row "/getStatus counted vs not counted" counted plain
echo "$rounds rounds of ${round_seconds}s each per figure; metrics page $metrics_bytes bytes"
