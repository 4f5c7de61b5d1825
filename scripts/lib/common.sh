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
# Paths relative to the checkout, so clones in other folders share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}

# Zenoh multicast scouting of the demos, tests and benchmarks stays on the loopback interface.
export TOVI_ZENOH_SCOUTING_INTERFACE=${TOVI_ZENOH_SCOUTING_INTERFACE:-lo}
