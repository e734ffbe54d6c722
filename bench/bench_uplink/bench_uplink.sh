#!/usr/bin/env bash
# Run by bench_uplink (see bench_uplink.cpp): two network namespaces of its own joined by a
# veth pair, the service and an HTTPS sink in one, the client core and curl in the other, the
# link shaped with tbf at each rate in turn. The namespaces go at the end, also on failure.
set -euo pipefail

self="" service="" make_cert="" size_mib=1024 rates="100mbit,1gbit" connection_type=4 parallel_chunks=1
while [ $# -gt 0 ]; do
  case "$1" in
    --self) self="$2"; shift 2 ;;
    --service) service="$2"; shift 2 ;;
    --make-cert) make_cert="$2"; shift 2 ;;
    --size-mib) size_mib="$2"; shift 2 ;;
    --rates) rates="$2"; shift 2 ;;
    --connection-type) connection_type="$2"; shift 2 ;;
    --parallel-chunks) parallel_chunks="$2"; shift 2 ;;
    *) echo "bench_uplink: unknown option $1" >&2; exit 2 ;;
  esac
done
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

tag="tvu$$"
ns_s="${tag}s" ns_c="${tag}c" dev_s="${tag}s" dev_c="${tag}c"
net="10.213.$(( $$ % 250 ))"
addr_s="$net.1" addr_c="$net.2"
work="$(mktemp -d "${TMPDIR:-/tmp}/bench_uplink-XXXXXX")"
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns_s" 2>/dev/null || true
  ip netns del "$ns_c" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ns_s"
ip netns add "$ns_c"
ip link add "$dev_c" netns "$ns_c" type veth peer name "$dev_s" netns "$ns_s"
ip -n "$ns_s" addr add "$addr_s/24" dev "$dev_s"
ip -n "$ns_c" addr add "$addr_c/24" dev "$dev_c"
for ns in "$ns_s" "$ns_c"; do ip -n "$ns" link set lo up; done
ip -n "$ns_s" link set "$dev_s" up
ip -n "$ns_c" link set "$dev_c" up

# The service: demo account, a plan that takes the file, certificate, listening in its namespace.
data="$work/data"
mkdir -p "$data"
"$service" demo --data "$data" >/dev/null
"$service" plan add Bench --storage 1099511627776 --max-files 1000000 --max-bytes 1099511627776 \
  --data "$data" >/dev/null
"$service" plan assign demo@tarnvale.test Bench --data "$data" >/dev/null
fingerprint="$(bash "$make_cert" "$work/cert.pem" "$work/key.pem" | tail -n 1)"
ip netns exec "$ns_s" "$service" serve --listen "$addr_s:0" --data "$data" \
  --cert "$work/cert.pem" --key "$work/key.pem" >"$work/service.out" 2>&1 &
pids+=($!)
ip netns exec "$ns_s" python3 "$here/sink.py" --listen "$addr_s" --cert "$work/cert.pem" \
  --key "$work/key.pem" --port-file "$work/sink.port" >"$work/sink.out" 2>&1 &
pids+=($!)
port="" sink_port=""
for _ in $(seq 1 300); do
  port="$(grep -oE "listening on $addr_s:[0-9]+" "$work/service.out" | head -n 1 | sed 's/.*://')" || true
  [ -s "$work/sink.port" ] && sink_port="$(cat "$work/sink.port")"
  [ -n "$port" ] && [ -n "$sink_port" ] && break
  sleep 0.1
done
if [ -z "$port" ] || [ -z "$sink_port" ]; then
  echo "bench_uplink: the service or the sink did not start" >&2
  cat "$work/service.out" "$work/sink.out" >&2
  exit 1
fi

file="$work/file.bin"
head -c "$(( size_mib * 1024 * 1024 ))" /dev/urandom >"$file"
bytes="$(stat -c %s "$file")"
echo "bench_uplink: $size_mib MiB, chunk type $connection_type, service $addr_s:$port," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"

declare -A ratio whole
for rate in ${rates//,/ }; do
  # Bucket: a few milliseconds of the rate, at least 64 KiB.
  case "$rate" in
    *gbit) burst="$(( ${rate%gbit} * 1000000000 / 8 / 250 ))" ;;
    *mbit) burst="$(( ${rate%mbit} * 1000000 / 8 / 250 ))" ;;
    *) burst=65536 ;;
  esac
  [ "$burst" -lt 65536 ] && burst=65536
  ip netns exec "$ns_c" tc qdisc replace dev "$dev_c" root tbf rate "$rate" burst "$burst" latency 50ms
  ip netns exec "$ns_s" tc qdisc replace dev "$dev_s" root tbf rate "$rate" burst "$burst" latency 50ms

  curl_s="$(ip netns exec "$ns_c" curl -sk -o /dev/null -X POST -T "$file" \
    -H 'Content-Type: application/octet-stream' -w '%{time_total}' \
    "https://$addr_s:$sink_port/sink")"
  line="$(cd "$work" && ip netns exec "$ns_c" env HOME="$work" "$self" --client \
    --domain "$addr_s:$port" --fingerprint "$fingerprint" --file "$file" \
    --connection-type "$connection_type" --parallel-chunks "$parallel_chunks" | grep '^CLIENT')"
  echo "bench_uplink: $rate: curl $curl_s s; $line"
  chunk_s="$(sed -E 's/.*chunk_s=([0-9.]+).*/\1/' <<<"$line")"
  whole_s="$(sed -E 's/.*whole_s=([0-9.]+).*/\1/' <<<"$line")"
  key="${rate/mbit/m}"; key="${key/gbit/g}"
  ratio[$key]="$(python3 -c "print(f'{$curl_s / $chunk_s:.3f}')")"
  whole[$key]="$(python3 -c "print(f'{$curl_s / $whole_s:.3f}')")"
  echo "bench_uplink: $rate: curl $(python3 -c "print(f'{$bytes * 8 / $curl_s / 1e6:.1f}')") Mbit/s," \
    "chunk phase $(python3 -c "print(f'{$bytes * 8 / $chunk_s / 1e6:.1f}')") Mbit/s (ratio ${ratio[$key]})," \
    "whole send $(python3 -c "print(f'{$bytes * 8 / $whole_s / 1e6:.1f}')") Mbit/s (ratio ${whole[$key]})"
done
echo "RESULT uplink ratio_100m=${ratio[100m]:-n/a} ratio_1g=${ratio[1g]:-n/a}" \
  "whole_100m=${whole[100m]:-n/a} whole_1g=${whole[1g]:-n/a}"
