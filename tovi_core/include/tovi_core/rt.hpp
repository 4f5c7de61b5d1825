#pragma once
// tovi_core::rt: the SDK's one concurrency layer (tasks, runtimes, channels, timers, sync).
// Each header below starts with a description of its semantics.
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/rt/cancel.hpp"
#include "tovi_core/rt/join_set.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/oneshot.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/sync.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_core/rt/watch.hpp"
