/* The kernels' parallel loops: how a task's share of the units is chosen, and the launch of a
 * per-unit function through the runtime. */
#ifndef ZELKOR_ENCODER_FRAME_KERNEL_PARALLEL_H
#define ZELKOR_ENCODER_FRAME_KERNEL_PARALLEL_H

#include <stdint.h>

#include <type_traits>

#include "runtime/runtime_api.h"

namespace zelkor {

/* Units [begin, end) of one task; empty when begin >= end. */
struct TaskRange {
  int32_t begin;
  int32_t end;
  bool empty() const { return begin >= end; }
};

/* Task t of n takes units t*c up to min(t*c + c, units), c = ceil(units / n), with the chunk
 * formed in 32-bit signed arithmetic. The runtime always hands at least one task; a count below
 * one is taken as one. */
inline TaskRange SplitTask(int32_t task_id, int32_t num_task, int32_t units) {
  if (num_task < 1) num_task = 1;
  int32_t chunk = (units + num_task - 1) / num_task;
  int64_t first = static_cast<int64_t>(task_id) * chunk;
  int64_t end = first + chunk < units ? first + chunk : units;
  if (task_id < 0 || first >= end) return TaskRange{0, 0};
  return TaskRange{static_cast<int32_t>(first), static_cast<int32_t>(end)};
}

namespace detail {

template <typename RangeFn>
struct ParallelForClosure {
  RangeFn* range_fn;
  int32_t units;
};

template <typename RangeFn>
int ParallelForTask(int task_id, TVMParallelGroupEnv* penv, void* cdata) {
  auto* closure = static_cast<ParallelForClosure<RangeFn>*>(cdata);
  const TaskRange range = SplitTask(task_id, penv != nullptr ? penv->num_task : 1, closure->units);
  if (range.empty()) return 0;
  return (*closure->range_fn)(range) != 0 ? -1 : 0;
}

}  // namespace detail

/* Runs range_fn(r) once for each task's non-empty range r of [0, units) (task count 0: the runtime
 * decides), for bodies that take several consecutive units in one step; non-zero ends the task
 * with -1. Returns the launch's result. The closure lives in this frame for the launch. */
template <typename RangeFn>
int ParallelForRanges(int32_t units, RangeFn&& range_fn) {
  using Fn = typename std::remove_reference<RangeFn>::type;
  detail::ParallelForClosure<Fn> closure{&range_fn, units};
  return TVMBackendParallelLaunch(&detail::ParallelForTask<Fn>, &closure, 0);
}

/* Runs unit(u) for u in [0, units) over the runtime's tasks, each task its units in increasing
 * order; a unit returning non-zero ends its task with -1. Returns the launch's result. */
template <typename UnitFn>
int ParallelFor(int32_t units, UnitFn&& unit) {
  return ParallelForRanges(units, [&unit](TaskRange range) {
    for (int32_t u = range.begin; u < range.end; ++u) {
      if (unit(u) != 0) return -1;
    }
    return 0;
  });
}

}  // namespace zelkor

#endif
