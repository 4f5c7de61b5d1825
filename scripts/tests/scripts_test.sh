#!/usr/bin/env bash
# Checks of the scripts, run from the checkout's root:
#   scripts_test.sh setup   each job's packages, and each script asks for its own job's
#   scripts_test.sh jobs    TOVI_JOBS sets the parallelism of every script
#   scripts_test.sh ci      .ci/run runs exactly the README's test command
#   scripts_test.sh apt_wait  the set-up waits (bounded) while another program holds apt's lock
#   scripts_test.sh co_await  the tree has no temporary inside a co_await that GCC 12 destroys
#                           twice, and the check finds each kind of one
#   scripts_test.sh narrow_paths  no library source outside the platform layer makes a path from
#                           narrow text, and the check finds each kind of one
#   scripts_test.sh layers  each module's areas keep the stack of docs/layers.md, and the check
#                           finds each kind of include that runs up or across it
#   scripts_test.sh ctest_retries  a stage names the tests that passed only on a later try, with
#                           the try that failed and its first failure line, and the run names
#                           every stage's
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
has() { grep -qx -- "$2" <<<"$1"; }

case "$1" in
  setup)
    main=$(bash scripts/setup --list)
    for p in cmake ninja-build libfmt-dev libasio-dev python3; do has "$main" "$p" || fail "main job lacks $p"; done
    peers=(libceres-dev liborocos-kdl-dev libprotobuf-dev protobuf-compiler
           libspdlog-dev rapidjson-dev libbenchmark-dev)
    test_list=$(bash scripts/setup --test --list)
    for p in "${peers[@]}" libgtest-dev clang libclang-rt-14-dev; do ! has "$main" "$p" || fail "main job installs $p"; done
    for p in "${peers[@]}"; do ! has "$test_list" "$p" || fail "the tests install $p"; done
    # the tests are built by clang too
    for p in libgtest-dev clang libclang-rt-14-dev; do has "$test_list" "$p" || fail "the tests lack $p"; done
    bench=$(bash scripts/setup --bench --list)
    for p in libceres-dev liborocos-kdl-dev libprotobuf-dev protobuf-compiler libspdlog-dev rapidjson-dev libbenchmark-dev; do
      has "$bench" "$p" || fail "the benchmarks lack $p"
    done
    has "$(bash scripts/setup --fuzz --list)" clang || fail "fuzzing lacks clang"
    windows=$(bash scripts/setup --windows --list)
    for p in g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev dpkg-dev libgtest-dev; do
      has "$windows" "$p" || fail "the Windows job lacks $p"
    done
    ! has "$main" wine64 || fail "main job installs wine64"
    ! bash scripts/setup --bogus --list >/dev/null 2>&1 || fail "an unknown option is accepted"
    # Each script asks for what its job needs.
    for pair in "demo:" "test:--test" "bench:--bench" "fuzz:--fuzz"; do
      script=${pair%%:*} want=${pair#*:}
      got=$(sed -n 's/^bash scripts\/setup *\(.*\)$/\1/p' "scripts/$script")
      [ "$got" = "$want" ] || fail "scripts/$script runs 'scripts/setup $got', not 'scripts/setup $want'"
    done ;;
  jobs)
    jobs_of() { env ${1:+TOVI_JOBS=$1} bash -c 'source scripts/lib/common.sh && echo "$jobs"'; }
    [ "$(env -u TOVI_JOBS bash -c 'source scripts/lib/common.sh && echo "$jobs"')" = "$(nproc)" ] ||
      fail "without TOVI_JOBS the scripts do not use every processor"
    [ "$(jobs_of 3)" = 3 ] || fail "TOVI_JOBS=3 is not taken"
    for bad in 0 -2 abc "4 5"; do
      ! jobs_of "$bad" >/dev/null 2>&1 || fail "TOVI_JOBS='$bad' is accepted"
    done
    for s in demo test bench fuzz; do
      f=scripts/$s
      grep -q '^source scripts/lib/common.sh$' "$f" || fail "$f does not read TOVI_JOBS"
      ! grep -n 'nproc' "$f" || fail "$f counts processors itself"
      while IFS= read -r line; do
        [[ "$line" == *'-j"$jobs"'* ]] || fail "$f: '$line' does not use TOVI_JOBS"
      done < <(grep -E '(cmake --build|ctest) ' "$f")
    done ;;
  ci)
    readme=$(sed -n 's/^\(scripts\/test[^#]*\)#.*$/\1/p' README.md | head -n1 | xargs)
    ci=$(sed -n 's/^exec bash \(.*\)$/\1/p' .ci/run | xargs)
    [ -n "$readme" ] || fail "README names no test command"
    [ "$readme" = "$ci" ] || fail ".ci/run runs '$ci', the README says '$readme'" ;;
  co_await)
    python3 scripts/check_co_await.py || fail "temporaries inside co_await expressions (above)"
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
    # Each line is one kind the check must find; the last ones are fine.
    cat > "$dir/bad.cpp" <<'SAMPLE'
Task<void> a() { co_await tx.send(Cmd{std::move(reply)}); }
Task<void> b() { co_await tx.send(ActorCommand(SendCmd{std::move(frame), std::move(tx)})); }
Task<void> c() { auto r = co_await rt::spawn_blocking([client] { return read(client); }); }
Task<void> d() { co_await [s = std::move(s)]() -> Task<void> { co_return; }(); }
Task<void> e() { co_await run_all({first, second}); }
Task<void> f() { co_await Holder<std::string>{name}.go(); }
SAMPLE
    cat > "$dir/good.cpp" <<'SAMPLE'
Task<void> g() { Cmd c{std::move(reply)}; co_await tx.send(std::move(c)); }
Task<void> h() { co_await rt::sleep(std::chrono::milliseconds{5}); }
Task<void> i() { co_await [&]() -> Task<void> { Cmd inner{x}; co_return; }(); }
Task<void> j() { co_await rt::spawn_blocking([] { return 1; }); auto v = values[co_await n()]; }
// co_await tx.send(Cmd{reply}); in a comment, and "co_await f(X{})" in a string
struct K { Awaiter operator co_await() && noexcept { return Awaiter{h_}; } };
SAMPLE
    out=$(python3 scripts/check_co_await.py "$dir/bad.cpp" 2>/dev/null) && fail "the check passes the faulty samples"
    for line in 1 2 3 4 5 6; do
      grep -q "bad.cpp:$line:" <<<"$out" || fail "the check misses sample $line: $(sed -n "${line}p" "$dir/bad.cpp")"
    done
    python3 scripts/check_co_await.py "$dir/good.cpp" || fail "the check flags the samples that are fine" ;;
  narrow_paths)
    python3 scripts/check_narrow_paths.py || fail "paths made from narrow text (above)"
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
    mkdir -p "$dir/tovi_sdk/src" "$dir/tovi_sdk/include" "$dir/tovi_core/src/platform"
    cat > "$dir/tovi_sdk/include/start.hpp" <<'SAMPLE'
Result<Handle> start_recording_blocking(const std::filesystem::path& output, const Config& config);
struct Store { std::optional<std::string> get_string(std::string_view key) const; };
SAMPLE
    # Each line is one kind the check must find.
    cat > "$dir/tovi_sdk/src/bad.cpp" <<'SAMPLE'
void a(const std::string& s) { fs::path p(s); }
void b(std::string_view name, const fs::path& dir) { auto f = dir / name; }
void c(const char* out) { auto h = start_recording_blocking(out, cfg); }
void d(const std::optional<std::string>& p) { std::filesystem::path x = *p; }
void e(const std::string& f) { std::ifstream in(f); }
void g(std::string s) { fs::create_directories(s); }
void h(int n) { auto t = fmt::format("{}.tmp", n); fs::path p{t}; }
void i(const fs::path& dir) { auto f = dir / "r\xC3\xA9cording.mcap"; }
void k(const Store* s) { const auto d = s->get_string("model_dir"); if (d) use(fs::path(*d)); }
SAMPLE
    cat > "$dir/tovi_sdk/src/good.cpp" <<'SAMPLE'
void j(const std::string& s) { fs::path p = tovi_core::platform::utf8_path(s); }
void k(const fs::path& dir) { auto f = dir / "users" / "registry.toml"; }
int l(int a, int b) { return a / b; }
void m(const std::string& s) { fs::path p(s); }  // narrow-path-ok: a reviewed one
void n(const std::string& s, const fs::path& dir) { auto h = start_recording_blocking(dir / "x.mcap", cfg); log(s); }
// fs::path p(text); in a comment, and "dir / name" in a string
void o(const std::string& path) { auto v = path.size() / 2; }
SAMPLE
    cat > "$dir/tovi_core/src/platform/conv.cpp" <<'SAMPLE'
std::filesystem::path from_text(const std::string& s) { return std::filesystem::path(s); }
SAMPLE
    out=$(python3 scripts/check_narrow_paths.py "$dir" 2>/dev/null) && fail "the check passes the faulty samples"
    for line in 1 2 3 4 5 6 7 8 9; do
      grep -q "^tovi_sdk/src/bad.cpp:$line:" <<<"$out" ||
        fail "the check misses sample $line: $(sed -n "${line}p" "$dir/tovi_sdk/src/bad.cpp")"
    done
    ! grep -v -e "^tovi_sdk/src/bad.cpp:" -e "^check_narrow_paths:" <<<"$out" ||
      fail "the check flags the samples that are fine (above)" ;;
  layers)
    python3 scripts/check_layers.py || fail "includes against the stack of docs/layers.md (above)"
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
    # Includes that would run up the tree's own stack, added to a copy of the tree:
    # file | the include | what the check says of it.
    mkdir "$dir/tree"
    cp -r docs "$dir/tree/"
    for m in */; do
      for part in src include; do
        [ ! -d "$m$part" ] || { mkdir -p "$dir/tree/$m"; cp -r "$m$part" "$dir/tree/$m"; }
      done
    done
    wants=()
    while IFS='|' read -r file include want; do
      printf '%s\n' "$include" >> "$dir/tree/$file"
      wants+=("$file:$(wc -l < "$dir/tree/$file"): $want")
    done <<'PROBES'
tovi_sdk/src/log/log_sink.cpp|#include <tovi_sdk/manager/manager.hpp>|area log includes area manager (level 12 above 2)
tovi_sdk/src/log/log_sink.cpp|#include "tovi_sdk/manager/manager.hpp"|area log includes area manager (level 12 above 2)
tovi_sdk_c/src/status.cpp|#include "export.hpp"|area status includes area export (level 2 above 1)
tovi_recording/src/error.cpp|#include <tovi_recording/watch.hpp>|area error includes area watch (level 7 above 1)
tovi_caliber/src/math.cpp|#include <tovi_caliber/api/solve_ik.hpp>|area math includes area api (level 6 above 1)
tovi_retargeting/src/slsqp.cpp|#include "tovi_retargeting/config.hpp"|area slsqp includes area config (level 2 above 1)
tovi_tactile_calibrator/src/bag.cpp|#include <tovi_tactile_calibrator/contact_info.hpp>|area bag includes area contact_info (level 2 same as 2)
tovi_core/src/rt/runtime.cpp|#include <tovi_core/schemas/descriptor.hpp>|area rt includes area schemas (level 6 above 4)
tovi_client/src/zenoh/session.cpp|#include <tovi_client/registry/registry.hpp>|area zenoh includes area registry (level 7 above 1)
PROBES
    out=$(python3 scripts/check_layers.py "$dir/tree" 2>/dev/null) && fail "the check passes the probes in the tree"
    for want in "${wants[@]}"; do
      has "$out" "$want" || fail "the check misses '$want'; it printed: $out"
    done
    [ "$(wc -l <<<"$out")" = "${#wants[@]}" ] || fail "the check flags more than the probes in the tree: $out"
    # A module whose areas are base < mid, side < top: a tree that keeps the stack...
    mkdir -p "$dir/docs" "$dir/mod/src/base" "$dir/mod/src/mid" "$dir/mod/src/side" "$dir/mod/src/top" \
      "$dir/mod/include/mod/base" "$dir/mod/include/mod/mid" "$dir/mod/include/mod/top" "$dir/mod/tests"
    cat > "$dir/docs/layers.md" <<'SAMPLE'
# Layers
## mod
1. `base`, `util`: the bottom
2. `mid`, `side`: the middle
3. `top`: the top
SAMPLE
    touch "$dir/mod/include/mod/base/b.hpp" "$dir/mod/include/mod/mid/m.hpp" "$dir/mod/include/mod/top/t.hpp" \
      "$dir/mod/src/util.cpp" "$dir/mod/src/top/impl.hpp"
    printf '#include "mod/base/b.hpp"\n#include "../util.cpp"\n#include "other/x.hpp"\n#include <mod/base/b.hpp>\n#include <vector>\n#include <impl.hpp>\n' \
      > "$dir/mod/src/mid/m.cpp"
    printf '#include "mod/mid/m.hpp"\n#include "impl.hpp"\n' > "$dir/mod/src/top/t.cpp"
    printf '// #include "mod/top/t.hpp"\n/* #include "mod/top/t.hpp" */\n' > "$dir/mod/src/side/s.cpp"
    printf '#include "mod/top/t.hpp"\n' > "$dir/mod/tests/t_test.cpp"
    out=$(python3 scripts/check_layers.py "$dir") || fail "the check flags a tree that keeps the stack: $out"
    # ...and each kind of include against it, one a line.
    cat > "$dir/mod/src/base/bad.cpp" <<'SAMPLE'
#include "mod/top/t.hpp"
#include "../mid/m.cpp"
#include "top/impl.hpp"
#include "util.cpp"

// layer-ok: a reviewed one
#include "mod/top/t.hpp"
#include "mod/base/b.hpp"
#include "mod/mid/m.hpp"  // layer-ok: another

#include <mod/top/t.hpp>
#  include<mod/mid/m.hpp>
SAMPLE
    printf '#include "mod/side/s.hpp"\n' > "$dir/mod/include/mod/mid/across.hpp"
    mkdir -p "$dir/mod/src/extra" "$dir/mod3/src"
    out=$(python3 scripts/check_layers.py "$dir" 2>/dev/null) && fail "the check passes includes against the stack"
    for want in "mod/src/base/bad.cpp:1: area base includes area top (level 3 above 1)" \
        "mod/src/base/bad.cpp:2: area base includes area mid (level 2 above 1)" \
        "mod/src/base/bad.cpp:3: area base includes area top (level 3 above 1)" \
        "mod/src/base/bad.cpp:4: area base includes area util (level 1 same as 1)" \
        "mod/include/mod/mid/across.hpp:1: area mid includes area side (level 2 same as 2)" \
        "mod/src/base/bad.cpp:11: area base includes area top (level 3 above 1)" \
        "mod/src/base/bad.cpp:12: area base includes area mid (level 2 above 1)" \
        "mod/src/extra/: area extra of mod is not listed in docs/layers.md" \
        "mod3/: the module mod3 has no section in docs/layers.md"; do
      has "$out" "$want" || fail "the check misses '$want'; it printed: $out"
    done
    [ "$(wc -l <<<"$out")" = 9 ] || fail "the check flags includes that keep the stack: $out"
    # A section of a module that is not there, and an item without areas.
    printf '## nomod\n1. `a`: x\n' >> "$dir/docs/layers.md"
    out=$(python3 scripts/check_layers.py "$dir" 2>/dev/null) && fail "the check passes a section of no module"
    grep -q "'nomod' is no module here" <<<"$out" || fail "the check misses the section of no module: $out"
    printf '## mod2\n1. base: no backticks\n' > "$dir/docs/layers.md"
    out=$(python3 scripts/check_layers.py "$dir" 2>/dev/null) && fail "the check passes an item without areas"
    grep -q "docs/layers.md:2: an item names no areas" <<<"$out" || fail "the check misses the item without areas: $out" ;;
  apt_wait)
    # apt-get while another program holds the package manager's lock: a stand-in apt-get that
    # says what apt says while the lock is held, for as many calls as its file counts down.
    source scripts/lib/apt_wait.sh
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
    cat >"$dir/apt-get" <<'STUB'
#!/usr/bin/env bash
n=$(cat "$STUB_DIR/held")
echo "$@" >>"$STUB_DIR/calls"
if [ "$n" -gt 0 ]; then
  echo $((n - 1)) >"$STUB_DIR/held"
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
  exit 100
fi
if [ -n "${STUB_OTHER:-}" ]; then echo "E: Unable to locate package $STUB_OTHER" >&2; exit 100; fi
echo installed
STUB
    chmod +x "$dir/apt-get"
    run() { # held-calls bound [other-error]
      echo "$1" >"$dir/held"; : >"$dir/calls"
      PATH="$dir:$PATH" STUB_DIR=$dir STUB_OTHER=${3:-} TOVI_APT_LOCK_WAIT=$2 TOVI_APT_LOCK_POLL=0.05 \
        apt_wait_run apt-get install -y foo >"$dir/out" 2>"$dir/err"
    }
    # Held for three calls: waits, says for what and by whom once, then installs.
    run 3 30 || fail "the install after the lock was let go failed: $(cat "$dir/err")"
    [ "$(wc -l <"$dir/calls")" -eq 4 ] || fail "apt-get ran $(wc -l <"$dir/calls") times, not 4"
    grep -qx installed "$dir/out" || fail "apt-get's own output is lost"
    [ "$(grep -c "^setup: waiting for the package manager's lock, held by another program (process 4242 (apt-get)): at most [0-9]* s more$" "$dir/err")" -eq 1 ] ||
      fail "the wait is not said once: $(cat "$dir/err")"
    ! grep -q 'Could not get lock' "$dir/err" || fail "apt's lock message of a try that was repeated is shown"
    # Held past the bound: fails with apt's status, its message and ours.
    rc=0; run 1000 0 || rc=$?
    [ "$rc" -eq 100 ] || fail "a lock held past the bound gives status $rc, not apt's 100"
    grep -q 'Could not get lock /var/lib/dpkg/lock-frontend' "$dir/err" || fail "apt's message is not shown at the end"
    grep -qx "setup: the package manager's lock was still held (process 4242 (apt-get)) after 0 s of waiting; try again when the other program ends (TOVI_APT_LOCK_WAIT sets the wait)" "$dir/err" ||
      fail "the bound's failure is not said: $(cat "$dir/err")"
    # Any other failure is not waited on.
    rc=0; run 0 30 nosuch || rc=$?
    [ "$rc" -eq 100 ] && [ "$(wc -l <"$dir/calls")" -eq 1 ] || fail "another failure (status $rc) was tried again"
    grep -q 'Unable to locate package nosuch' "$dir/err" || fail "another failure's message is lost"
    ! grep -q waiting "$dir/err" || fail "another failure was waited on"
    # Every apt-get call of the set-up waits so.
    ! grep -nE '^[^#]*\$SUDO apt-get' scripts/setup | grep -v apt_wait_run || fail "scripts/setup calls apt-get without the wait"
    grep -q 'apt_wait_run \$SUDO apt-get install' scripts/setup || fail "scripts/setup's install does not wait for the lock" ;;
  ctest_retries)
    # A CTest log of a retried test, one that passed at once, one that needed three tries (a
    # timeout without a failure line, then a sanitizer's report) and one that failed every try.
    fixture=scripts/tests/fixtures/ctest_retries.log
    out=$(python3 scripts/lib/ctest_retries.py tsan "$fixture") || fail "the log is not read: $out"
    want="test: retried in tsan: tovi_x_zenoh_test.Zenoh.TokensComeAndGo — try 1 failed after 0.51 sec: /src/x/tests/zenoh_test.cpp:745: Failure: Value of: all_saw(n, 0)
test: retried in tsan: tovi_x_sync_test.Sync.ConvergesOnASkewedClock — try 1 failed (Timeout) after 300.02 sec: its output names no failure
test: retried in tsan: tovi_x_sync_test.Sync.ConvergesOnASkewedClock — try 2 failed after 12.40 sec: WARNING: ThreadSanitizer: data race (pid=4242)"
    [ "$out" = "$want" ] || fail "the retries read from the log are not the ones it holds; got:
$out"
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
    grep -v -e '\*\*\*' -e '^ *Start ' -e '^\[' "$fixture" >"$dir/passed.log"
    [ "$(python3 scripts/lib/ctest_retries.py clang "$dir/passed.log")" = "test: no test needed a retry in clang" ] ||
      fail "a log without retries is not said to have none"
    ! python3 scripts/lib/ctest_retries.py clang "$dir/none.log" >/dev/null 2>&1 || fail "a missing log is read"
    # Stages run through a stand-in CTest that writes the fixture (or a log without retries, or
    # none) where it is told and ends with the status it is given.
    mkdir "$dir/bin"
    cat >"$dir/bin/ctest" <<'STUB'
#!/usr/bin/env bash
log=""
while [ $# -gt 0 ]; do
  [ "$1" != --output-log ] || log=$2
  shift
done
[ -z "$STUB_LOG" ] || cp "$STUB_LOG" "$log"
echo "stand-in ctest"
exit "$STUB_STATUS"
STUB
    chmod +x "$dir/bin/ctest"
    source scripts/lib/ctest_retries.sh
    retries_seen=$dir/run/retries.txt jobs=2
    mkdir "$dir/tsan" "$dir/clang" "$dir/windows"
    stage() { # stage log status
      PATH="$dir/bin:$PATH" STUB_LOG=$2 STUB_STATUS=$3 ctest_stage "$1" "$dir/$1" --output-on-failure
    }
    rc=0; out=$(stage tsan "$fixture" 8) || rc=$?
    [ "$rc" -eq 8 ] || fail "a stage whose tests failed gives status $rc, not CTest's 8"
    [ "$out" = "stand-in ctest
$want" ] || fail "a failed stage does not list its retries after its tests; got:
$out"
    cmp -s "$fixture" "$dir/tsan/ctest.log" || fail "the stage's log is not in its tree"
    [ "$(stage clang "$dir/passed.log" 0)" = "stand-in ctest
test: no test needed a retry in clang" ] || fail "a stage without retries does not say so"
    grep -qx 'test: windows left no test log .*' <<<"$(stage windows "" 0)" || fail "a stage without a log is not said"
    out=$(all_retries)
    [ "$out" = "test: the tests that needed a retry in this run:
$want" ] || fail "the run does not list every stage's retries; got:
$out"
    retries_seen=$dir/run/other.txt
    stage clang "$dir/passed.log" 0 >/dev/null
    [ "$(all_retries)" = "test: no test needed a retry in this run" ] || fail "a run without retries does not say so"
    # Every CTest run of scripts/test goes through ctest_stage.
    ! grep -nE '^[^#]*\bctest( |$)' scripts/test || fail "scripts/test runs CTest outside ctest_stage"
    [ "$(grep -c '^[^#]*ctest_stage [a-z]* ' scripts/test)" -eq 5 ] || fail "not every stage's tests run through ctest_stage"
    grep -q "trap '.*all_retries' EXIT" scripts/test || fail "the whole run does not list its retries at its end" ;;
  *) fail "unknown check $1" ;;
esac
echo "ok"
