#!/usr/bin/env bash
# scripts/bench --windows: the benchmarks of bench/windows built for Linux (Release, build/bench)
# and cross-built for Windows (Release, build/windows-bench, with debug information for perf),
# run in turns in one run (Linux, wine, Linux, wine, ...) against the same Linux peers on
# 127.0.0.1 (tovi_bench_platform_peer, started anew for every run), then one table: each row's
# median over the rounds on Linux and under wine, and their ratio. Under wine the stream rows'
# CPU per frame is given twice: the program's own, and with the wine server's CPU time for it
# (the work a Windows kernel does in the program's system calls) added. Last, per system, the link
# GET's median over the raw UDP echo's within each run: their median and smallest.
#   TOVI_BENCH_ROUNDS=N   rounds (default 5)      TOVI_JOBS=N   parallel build jobs
# The JSON of every run goes to build/bench/results/windows/.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
source scripts/lib/common.sh
rounds=${TOVI_BENCH_ROUNDS:-5}
bash scripts/setup --bench --windows >/dev/null

lin=build/bench
win=build/windows-bench
cmake -S . -B "$lin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVI_BUILD_TESTS=OFF -DTOVI_BUILD_BENCH=ON >/dev/null
cmake --build "$lin" -j"$jobs" --target tovi_bench_platform tovi_bench_platform_peer

export TOVI_WINEPREFIX=$root/$win/wine
deps_root=$(TOVI_WIN_DEPS_BENCH=1 bash scripts/lib/windows_deps.sh | tail -n 1)
mkdir -p "$win"
cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
  -DTOVI_WIN_DEPS_ROOT="$deps_root" -DCMAKE_BUILD_TYPE=Release -DTOVI_BUILD_TESTS=OFF -DTOVI_BUILD_EXAMPLES=OFF \
  -DTOVI_BUILD_BENCH=ON -DCMAKE_C_FLAGS_RELEASE="-O3 -g -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O3 -g -DNDEBUG" \
  >"$win/configure.log" 2>&1 || { tail -n 30 "$win/configure.log"; exit 1; }
cmake --build "$win" -j"$jobs" --target tovi_bench_platform

peer_exe=$lin/bench/windows/tovi_bench_platform_peer
lin_exe=$lin/bench/windows/tovi_bench_platform
win_exe=$win/bin/tovi_bench_platform.exe
out=$lin/results/windows
rm -rf "$out"
mkdir -p "$out"

# One wine server for the whole run (a new one per program start costs seconds).
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
# A server already running there (one that the prefix's first start left behind) would not take
# the persistence and could end between the runs: it ends first.
WINEPREFIX=$TOVI_WINEPREFIX "$wineserver" -k 2>/dev/null || true
WINEPREFIX=$TOVI_WINEPREFIX "$wineserver" -p 60 || true
bash scripts/lib/windows_wine.sh cmd /c exit 0 >/dev/null 2>&1 || true
trap 'WINEPREFIX=$TOVI_WINEPREFIX "$wineserver" -k 2>/dev/null || true' EXIT
# That server's process (looked up for each run: a server that found itself idle may have ended):
# the wineserver whose environment names this prefix.
server_pid() {
  local d
  for d in /proc/[0-9]*; do
    [ "$(readlink "$d/exe" 2>/dev/null)" = "$(readlink -f "$wineserver")" ] || continue
    if tr '\0' '\n' <"$d/environ" 2>/dev/null | grep -qx "WINEPREFIX=$TOVI_WINEPREFIX"; then
      echo "${d#/proc/}"
      return
    fi
  done
}

# One run of a build against fresh peers: run <linux|windows> <round>.
run() {
  local side=$1 n=$2 line key value
  coproc PEER { exec "$peer_exe"; }
  local peer_pid=$PEER_PID
  while read -r -u "${PEER[0]}" key value; do
    case "$key" in
      link) export TOVI_BENCH_LINK=$value ;;
      zenoh) export TOVI_BENCH_ZENOH=$value ;;
      udp_echo) export TOVI_BENCH_UDP_ECHO=$value ;;
      tcp_echo) export TOVI_BENCH_TCP_ECHO=$value ;;
      udp_stream) export TOVI_BENCH_UDP_STREAM=$value ;;
      ready) break ;;
    esac
  done
  local json=$out/$side-$n.json rc=0
  if [ "$side" = linux ]; then
    "$lin_exe" --benchmark_format=json >"$json" 2>"$out/$side-$n.log" || rc=$?
  else
    local server
    server=$(server_pid)
    [ -n "$server" ] || echo "bench --windows: the wine server's process was not found: no server CPU figures" >&2
    TOVI_BENCH_SERVER_STAT=${server:+Z:/proc/$server/stat} TOVI_BENCH_SERVER_HZ=$(getconf CLK_TCK) \
      bash scripts/lib/windows_wine.sh "$win_exe" --benchmark_format=json >"$json" 2>"$out/$side-$n.log" || rc=$?
  fi
  eval "exec ${PEER[1]}>&-"
  wait "$peer_pid" || true
  echo "bench --windows: round $n $side done (exit $rc)"
}

for n in $(seq 1 "$rounds"); do
  run linux "$n"
  run windows "$n"
done

python3 - "$out" "$rounds" <<'PY'
import json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
rows = [("BM_LinkGetRoundTrip", "link GET round trip (us, p50)"),
        ("BM_StreamCpuPerFrame", "stream CPU per frame (us)"),
        ("BM_StreamCpuPerFrame+server", "  with the wine server's (us)"),
        ("BM_ZenohPutSub", "Zenoh put->sub round trip (us, p50)"),
        ("BM_RawUdpEcho", "raw UDP echo, Asio (us, p50)"),
        ("BM_RawTcpPingPong", "raw TCP ping-pong 64 B, Asio (us, p50)"),
        ("BM_RawStreamCpuPerFrame", "raw stream CPU per frame (us)"),
        ("BM_RawStreamCpuPerFrame+server", "  with the wine server's (us)")]
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
# Each run's benchmark document of one system (runs that wrote none are left out).
def runs(side):
    for n in range(1, rounds + 1):
        try:
            text = open(f"{out}/{side}-{n}.json", encoding="utf-8", errors="replace").read()
            yield json.loads(text[text.index("{"):])
        except (OSError, ValueError):
            continue
def figures(side):
    got = {name: [] for name, _ in rows}
    for doc in runs(side):
        for b in doc.get("benchmarks", []):
            name = b["name"].split("/")[0]
            if name not in got or b.get("error_occurred"):
                continue
            if name in ("BM_StreamCpuPerFrame", "BM_RawStreamCpuPerFrame"):
                if b.get("frames_per_iter", 0) > 0:
                    own = b["cpu_time"] * scale[b["time_unit"]] / b["frames_per_iter"]
                    got[name].append(own)
                    got[name + "+server"].append(own + b.get("server_cpu_us_per_frame", 0.0))
            elif "p50_us" in b:
                got[name].append(b["p50_us"])
    return got
# The link GET over the raw UDP echo within each run (the two rows see the same spell of the CPU):
# the median and the smallest of those ratios, per system.
def get_over_echo(side):
    out_ratios = []
    for doc in runs(side):
        p50 = {b["name"].split("/")[0]: b.get("p50_us")
               for b in doc.get("benchmarks", []) if not b.get("error_occurred")}
        if p50.get("BM_LinkGetRoundTrip") and p50.get("BM_RawUdpEcho"):
            out_ratios.append(p50["BM_LinkGetRoundTrip"] / p50["BM_RawUdpEcho"])
    return out_ratios
lin, win = figures("linux"), figures("windows")
print(f"{'row':40} {'Linux':>10} {'wine':>10} {'ratio':>7}   rounds (Linux / wine)")
for name, label in rows:
    a, b = lin[name], win[name]
    if not a or not b:
        print(f"{label:40} {'-':>10} {'-':>10} {'-':>7}   missing ({len(a)} / {len(b)} runs)")
        continue
    ma, mb = statistics.median(a), statistics.median(b)
    flag = "  > 3x" if mb / ma > 3 else ""
    print(f"{label:40} {ma:10.2f} {mb:10.2f} {mb / ma:7.2f}   {len(a)} / {len(b)}{flag}")
for side, label in (("linux", "Linux"), ("windows", "wine")):
    r = get_over_echo(side)
    if r:
        name = f"link GET / raw UDP echo, {label} (per run)"
        print(f"{name:40} median {statistics.median(r):.3f}, smallest {min(r):.3f} ({len(r)} runs)")
PY
