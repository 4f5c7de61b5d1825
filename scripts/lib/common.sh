# Sourced by the scripts: the build parallelism and the shared compiler cache.
#   TOVI_JOBS=N   parallel build (and test) jobs; default: the number of processors
# shellcheck shell=bash

if [ -n "${TOVI_JOBS:-}" ]; then
  if ! [[ "$TOVI_JOBS" =~ ^[1-9][0-9]*$ ]]; then
    echo "TOVI_JOBS must be a positive whole number, not '$TOVI_JOBS'" >&2
    exit 2
  fi
  jobs=$TOVI_JOBS
else
  jobs=$(nproc)
fi

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/tovi-ccache}
# Paths relative to the checkout, so clones in other folders share the cache. Always this checkout:
# a base directory inherited from another one (a shell set up for another clone or worktree)
# leaves this checkout's paths absolute on the compiler's command line, where clang names
# lambdas by them in the sanitizers' type names, which no -ffile-prefix-map reaches
# (docs/testing.md, "The compiler cache").
CCACHE_BASEDIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export CCACHE_BASEDIR

# Zenoh multicast scouting of the demos, tests and benchmarks stays on the loopback interface.
export TOVI_ZENOH_SCOUTING_INTERFACE=${TOVI_ZENOH_SCOUTING_INTERFACE:-lo}
