#!/usr/bin/env bash
# The local HTTP API against nginx on 127.0.0.1, both measured in this run: requests/s from wrk and p99
# latency from httpapi_loadclient, 50 connections, no keep-alive on either side, for each of
# /getStatus?format=json and /getPersons?format=json. nginx serves files with the very bytes our server
# answers, from one worker process (our server answers from one thread).
# On a shared machine the load drifts, so each measurement is split into ROUNDS rounds that alternate
# between the two servers; requests/s is the total over all rounds, p99 the median of the rounds' p99.
# Usage: bench/httpapi/run_bench.sh BUILD_DIR [SECONDS] [ROUNDS]   (as root; needs nginx, wrk, curl)
set -euo pipefail

build=${1:?build dir}
seconds=${2:-10}
rounds=${3:-5}
connections=50
bin=$build/bin
work=$(mktemp -d)
server_pid=""

stop_nginx() {
    [ -f "$work/nginx.pid" ] || return 0
    local pid
    pid=$(cat "$work/nginx.pid")
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
}
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    stop_nginx
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
api_port=$(free_port)
nginx_port=$(free_port)

"$bin/httpapi_benchserver" "$api_port" > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$api_port/getPin" && break; sleep 0.1; done

mkdir -p "$work/www" "$work/logs"
curl -s -o "$work/www/getStatus" "http://127.0.0.1:$api_port/getStatus?format=json"
curl -s -o "$work/www/getPersons" "http://127.0.0.1:$api_port/getPersons?format=json"
cat > "$work/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/www;
        default_type application/json;
        location / { }
    }
}
CONF
nginx -p "$work" -c "$work/nginx.conf"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/getStatus" && break; sleep 0.1; done

# wrk takes whole seconds
round_seconds=$(( seconds / rounds > 0 ? seconds / rounds : 1 ))
seconds=$(( round_seconds * rounds ))
# wrk's total request count of one round
wrk_requests() {
    local out
    out=$(wrk -t2 -c$connections -d"${round_seconds}s" -H "Connection: close" "$1")
    echo "$out" | grep -E "Socket errors|Non-2xx" | sed "s|^|  wrk $1: |" >&2 || true
    echo "$out" | awk '/requests in/ {print $1}'
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf '%-11s %9s %9s %6s %9s %9s %6s %s\n' route api_rps ngx_rps ratio api_p99 ngx_p99 ratio "checked answers (api/nginx), errors"
for route in getStatus getPersons; do
    path="/$route?format=json"
    expected=()
    [ "$route" = getStatus ] && expected=("$work/www/getStatus")
    api_total=0 nginx_total=0 api_checked=0 nginx_checked=0 api_errors=0 nginx_errors=0
    : > "$work/api_p99" ; : > "$work/nginx_p99"
    for _ in $(seq "$rounds"); do
        api_total=$((api_total + $(wrk_requests "http://127.0.0.1:$api_port$path")))
        nginx_total=$((nginx_total + $(wrk_requests "http://127.0.0.1:$nginx_port$path")))
        api_load=$("$bin/httpapi_loadclient" "$api_port" "$path" $connections "$round_seconds" "${expected[@]}" || true)
        nginx_load=$("$bin/httpapi_loadclient" "$nginx_port" "$path" $connections "$round_seconds" "${expected[@]}" || true)
        echo "$api_load" | field p99_us >> "$work/api_p99"
        echo "$nginx_load" | field p99_us >> "$work/nginx_p99"
        api_checked=$((api_checked + $(echo "$api_load" | field requests)))
        nginx_checked=$((nginx_checked + $(echo "$nginx_load" | field requests)))
        api_errors=$((api_errors + $(echo "$api_load" | field errors)))
        nginx_errors=$((nginx_errors + $(echo "$nginx_load" | field errors)))
    done
    api_rps=$(awk -v n="$api_total" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }')
    nginx_rps=$(awk -v n="$nginx_total" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }')
    api_p99=$(median < "$work/api_p99")
    nginx_p99=$(median < "$work/nginx_p99")
    printf '%-11s %9s %9s %6s %7sus %7sus %6s %s/%s, %s/%s\n' "$route" "$api_rps" "$nginx_rps" \
        "$(ratio "$api_rps" "$nginx_rps")" "$api_p99" "$nginx_p99" "$(ratio "$api_p99" "$nginx_p99")" \
        "$api_checked" "$nginx_checked" "$api_errors" "$nginx_errors"
done
echo "body bytes: getStatus $(stat -c %s "$work/www/getStatus"), getPersons $(stat -c %s "$work/www/getPersons")"
