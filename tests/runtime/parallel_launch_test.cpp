/*
 * Drives TVMBackendParallelLaunch with small task functions and checks how many tasks run, on
 * which threads, and what a failure reports. Test hooks set the size of the pool and may force a
 * task count; a launch then hands each task its index, an environment with the task count, and a
 * shared pointer to a struct on the test's stack. Tasks record what they saw in that struct
 * through atomics or under a mutex, and the test reads it after the launch has returned.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime_api.h"
#include "runtime/runtime_test_hooks.h"

namespace {

// Restores the default pool (TVM_NUM_THREADS) and the task count after each test.
class ParallelLaunch : public testing::Test {
 protected:
  void TearDown() override {
    RuntimeTestForceTaskCount(0);
    // Zero makes the runtime read TVM_NUM_THREADS again, so a size set by one test does not reach
    // the next.
    RuntimeTestSetThreadCount(0);
  }
};

// Record of one launch. The vectors get their full length in the constructor because atomics can
// be neither copied nor moved, so they cannot grow later; the set of thread ids is guarded by the
// mutex.
struct Tally {
  explicit Tally(int n) : runs(n), seen_num_task(n) {}
  std::vector<std::atomic<int>> runs;
  std::vector<std::atomic<int>> seen_num_task;
  std::mutex mutex;
  std::set<std::thread::id> threads;
};

int CountTask(int t, TVMParallelGroupEnv* env, void* cdata) {
  auto* tally = static_cast<Tally*>(cdata);
  // An index outside the tally fails the launch through a nonzero status instead of writing past
  // the vectors.
  if (t < 0 || t >= static_cast<int>(tally->runs.size())) return 7;
  tally->runs[t].fetch_add(1);
  tally->seen_num_task[t].store(env->num_task);
  std::lock_guard<std::mutex> lock(tally->mutex);
  tally->threads.insert(std::this_thread::get_id());
  return 0;
}

TEST_F(ParallelLaunch, EveryTaskRunsOnceWithTheSameTaskCount) {
  struct Case {
    int threads;
    int forced;   // 0: the launch asks for its own count
    int request;  // num_task passed to the launch
    int expected_tasks;
  };
  const Case cases[] = {
      {1, 0, 0, 1},  {3, 0, 0, 3},   {16, 0, 0, 16}, {1, 3, 0, 3},   {1, 16, 0, 16},
      {3, 16, 0, 16}, {16, 3, 0, 3}, {3, 0, 7, 7},   {1, 0, 5, 5},   {16, 1, 0, 1},
  };
  // A forced count wins over the pool size (16 threads forced to 3 give 3 tasks), and without one
  // the launch's own request may exceed the pool (3 threads, request 7, give 7 tasks).
  for (const Case& c : cases) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + " forced " + std::to_string(c.forced) +
                 " request " + std::to_string(c.request));
    RuntimeTestSetThreadCount(c.threads);
    RuntimeTestForceTaskCount(c.forced);
    Tally tally(c.expected_tasks);
    ASSERT_EQ(TVMBackendParallelLaunch(CountTask, &tally, c.request), 0) << TVMGetLastError();
    for (int t = 0; t < c.expected_tasks; ++t) {
      EXPECT_EQ(tally.runs[t].load(), 1) << "task " << t;
      EXPECT_EQ(tally.seen_num_task[t].load(), c.expected_tasks);
    }
    // Only an upper bound holds: one thread may run several tasks, and with 3 tasks on 16 threads
    // most threads have none.
    EXPECT_LE(tally.threads.size(), static_cast<size_t>(c.threads));
  }
}

TEST_F(ParallelLaunch, OneThreadRunsTaskZeroOfOneInlineOnTheCaller) {
  RuntimeTestSetThreadCount(1);
  Tally tally(1);
  ASSERT_EQ(TVMBackendParallelLaunch(CountTask, &tally, 0), 0);
  EXPECT_EQ(tally.runs[0].load(), 1);
  EXPECT_EQ(tally.seen_num_task[0].load(), 1);
  ASSERT_EQ(tally.threads.size(), 1u);
  // Running inline means on the caller's own thread, not on a single worker.
  EXPECT_EQ(*tally.threads.begin(), std::this_thread::get_id());
}

// Each task waits until as many threads as tasks have arrived: only a pool in which the caller takes
// part, with one task per thread, gets past it.
struct Rendezvous {
  int expected;
  std::atomic<int> arrived{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
};

int RendezvousTask(int, TVMParallelGroupEnv*, void* cdata) {
  auto* r = static_cast<Rendezvous*>(cdata);
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->threads.insert(std::this_thread::get_id());
  }
  r->arrived.fetch_add(1);
  // The deadline turns a pool that cannot bring all threads together into a failed launch rather
  // than a test that hangs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (r->arrived.load() < r->expected) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::yield();
  }
  return 0;
}

TEST_F(ParallelLaunch, RealPoolRunsTasksConcurrentlyWithTheCaller) {
  for (int threads : {3, 16}) {
    RuntimeTestSetThreadCount(threads);
    Rendezvous r;
    r.expected = threads;
    ASSERT_EQ(TVMBackendParallelLaunch(RendezvousTask, &r, 0), 0) << TVMGetLastError();
    EXPECT_EQ(r.threads.size(), static_cast<size_t>(threads));
    // The caller's id must be among them, so a pool of 3 means the caller and two workers.
    EXPECT_EQ(r.threads.count(std::this_thread::get_id()), 1u);
  }
}

struct RowClosure {
  const std::vector<float>* in;
  std::vector<float>* out;
  int rows;
  int width;
};

// The row split the kernels use: task t of n takes rows t*c .. min(t*c+c, rows), c = ceil(rows/n).
int RowTask(int t, TVMParallelGroupEnv* env, void* cdata) {
  auto* c = static_cast<RowClosure*>(cdata);
  // With 45 rows and 16 tasks the chunk is (45 + 15) / 16 = 3, so task 14 takes rows 42 to 44 and
  // task 15 starts at row 45 with nothing to do.
  int chunk = (c->rows + env->num_task - 1) / env->num_task;
  for (int r = t * chunk; r < std::min(t * chunk + chunk, c->rows); ++r) {
    // The running sum starts anew in each row, so the order of float additions, and with it the
    // rounding, does not depend on where the rows are split.
    float acc = 0.0f;
    for (int k = 0; k < c->width; ++k) {
      acc += (*c->in)[r * c->width + k] * 0.37f;
      (*c->out)[r * c->width + k] = acc;
    }
  }
  return 0;
}

TEST_F(ParallelLaunch, ResultsDoNotDependOnThreadsOrTasks) {
  const int rows = 45, width = 33;
  std::vector<float> in(rows * width);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 7919) % 101) / 13.0f - 3.0f;
  std::vector<std::vector<float>> results;
  for (int threads : {1, 3, 16}) {
    for (int forced : {0, 1, 3, 16}) {
      RuntimeTestSetThreadCount(threads);
      RuntimeTestForceTaskCount(forced);
      // A row that one run skipped would keep its -1 and differ from the other runs.
      std::vector<float> out(in.size(), -1.0f);
      RowClosure c{&in, &out, rows, width};
      ASSERT_EQ(TVMBackendParallelLaunch(RowTask, &c, 0), 0);
      results.push_back(out);
    }
  }
  // Compares floats exactly, without a tolerance: the split may not change even the last bit.
  for (const auto& r : results) EXPECT_EQ(r, results.front());
}

// Sets its message on whichever thread runs the task, so the launch has to bring the texts of
// several threads together for the caller.
int FailEvenTask(int t, TVMParallelGroupEnv*, void*) {
  if (t % 2 == 1) return 0;
  TVMAPISetLastError(("boom " + std::to_string(t)).c_str());
  return -1;
}

// Fails without setting a message, which leaves the launch only the status to report.
int SilentFailTask(int t, TVMParallelGroupEnv*, void*) { return t == 0 ? 5 : 0; }

// An exception must not escape the launch; it is reported as status -1, without the exception's
// text.
int ThrowingTask(int t, TVMParallelGroupEnv*, void*) {
  if (t == 1) throw std::runtime_error("thrown");
  return 0;
}

TEST_F(ParallelLaunch, AFailedTaskFailsTheLaunchWithOneThreadAsWithMany) {
  struct Case {
    int threads;
    int forced;
    FTVMParallelLambda task;
    const char* message;
  };
  const Case cases[] = {
      {1, 0, FailEvenTask, "Task 0 error: boom 0"},
      {1, 3, FailEvenTask, "Task 0 error: boom 0\nTask 2 error: boom 2"},
      {3, 0, FailEvenTask, "Task 0 error: boom 0\nTask 2 error: boom 2"},
      {16, 4, FailEvenTask, "Task 0 error: boom 0\nTask 2 error: boom 2"},
      {1, 0, SilentFailTask, "Task 0 error: status 5"},
      {3, 0, SilentFailTask, "Task 0 error: status 5"},
      {1, 3, ThrowingTask, "Task 1 error: status -1"},
      {3, 0, ThrowingTask, "Task 1 error: status -1"},
  };
  // Messages are joined in order of task index, whichever task failed first. The launch itself
  // returns -1 even where the task returned 5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RuntimeTestSetThreadCount(c.threads);
    RuntimeTestForceTaskCount(c.forced);
    EXPECT_EQ(TVMBackendParallelLaunch(c.task, nullptr, 0), -1);
    EXPECT_STREQ(TVMGetLastError(), c.message);
  }
}

TEST_F(ParallelLaunch, RefusesANullTaskAndANegativeCount) {
  EXPECT_EQ(TVMBackendParallelLaunch(nullptr, nullptr, 0), -1);
  EXPECT_STREQ(TVMGetLastError(), "TVMBackendParallelLaunch: NULL task function");
  Tally tally(1);
  EXPECT_EQ(TVMBackendParallelLaunch(CountTask, &tally, -2), -1);
  // Still zero, so the negative count was refused before the task could run.
  EXPECT_EQ(tally.runs[0].load(), 0);
}

struct Nested {
  std::atomic<int> inner_runs{0};
};

int InnerTask(int, TVMParallelGroupEnv*, void* cdata) {
  static_cast<Nested*>(cdata)->inner_runs.fetch_add(1);
  return 0;
}

// Asks for the default count from inside a task and passes on the inner status, so a failed inner
// launch also fails the outer one.
int OuterTask(int, TVMParallelGroupEnv*, void* cdata) { return TVMBackendParallelLaunch(InnerTask, cdata, 0); }

TEST_F(ParallelLaunch, ALaunchFromInsideATaskRunsInline) {
  RuntimeTestSetThreadCount(4);
  Nested n;
  ASSERT_EQ(TVMBackendParallelLaunch(OuterTask, &n, 0), 0);
  EXPECT_EQ(n.inner_runs.load(), 4);  // each of the 4 outer tasks ran one inline task
}

struct Slow {
  std::vector<std::atomic<int>> done;
  explicit Slow(int n) : done(n) {}
};

int SlowTask(int t, TVMParallelGroupEnv*, void* cdata) {
  // Tasks 0, 3, 6 and 9 take much longer than the others, so a launch that did not wait for
  // stragglers would return with their flags unset.
  std::this_thread::sleep_for(std::chrono::milliseconds(t % 3 == 0 ? 20 : 1));
  static_cast<Slow*>(cdata)->done[t].store(1);
  return 0;
}

TEST_F(ParallelLaunch, ReturnsOnlyWhenEveryTaskHasFinished) {
  RuntimeTestSetThreadCount(3);
  RuntimeTestForceTaskCount(12);
  Slow s(12);
  ASSERT_EQ(TVMBackendParallelLaunch(SlowTask, &s, 0), 0);
  for (int t = 0; t < 12; ++t) EXPECT_EQ(s.done[t].load(), 1) << t;
}

// Runs launches back to back, now and then after a pause long enough for the workers to block, and
// checks after each one that every task ran exactly once and had finished before it returned.
void RunLaunchSeries(int threads, int launches, int pause_every) {
  for (int i = 0; i < launches; ++i) {
    // With pause_every 100 this picks launches 99, 199 and so on, six out of 600.
    if (pause_every > 0 && i % pause_every == pause_every - 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Only a woken pool gets a rendezvous of every thread past its first task.
      Rendezvous r;
      r.expected = threads;
      ASSERT_EQ(TVMBackendParallelLaunch(RendezvousTask, &r, 0), 0) << "launch " << i << ": " << TVMGetLastError();
      ASSERT_EQ(r.threads.size(), static_cast<size_t>(threads));
      continue;
    }
    // A new tally for each launch, so a task run twice or left over from an earlier launch is not
    // hidden by old counts.
    Tally tally(threads);
    ASSERT_EQ(TVMBackendParallelLaunch(CountTask, &tally, 0), 0) << "launch " << i << ": " << TVMGetLastError();
    for (int t = 0; t < threads; ++t) {
      ASSERT_EQ(tally.runs[t].load(), 1) << "launch " << i << " task " << t;
      ASSERT_EQ(tally.seen_num_task[t].load(), threads);
    }
  }
}

TEST_F(ParallelLaunch, BackToBackLaunchesAndLaunchesAfterIdleRunEveryTaskOnce) {
  for (int threads : {2, 4, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    RuntimeTestSetThreadCount(threads);
    RunLaunchSeries(threads, 600, 100);
  }
}

// Whichever thread does not get the pool runs its launch inline; both see every task once.
TEST_F(ParallelLaunch, LaunchesFromTwoThreadsAtOnceEachRunEveryTaskOnce) {
  RuntimeTestSetThreadCount(4);
  // Counts faults in an atomic instead of asserting on the spot, and the main thread checks the
  // total after both joins.
  auto series = [](int tasks, std::atomic<int>* faults) {
    for (int i = 0; i < 400; ++i) {
      Tally tally(tasks);
      if (TVMBackendParallelLaunch(CountTask, &tally, tasks) != 0) faults->fetch_add(1);
      for (int t = 0; t < tasks; ++t) {
        if (tally.runs[t].load() != 1 || tally.seen_num_task[t].load() != tasks) faults->fetch_add(1);
      }
    }
  };
  std::atomic<int> faults{0};
  // Task counts of 3 and 5 lie on either side of the pool's 4 threads and differ from each other,
  // so a task given the other launch's environment shows up as a wrong count.
  std::thread first(series, 3, &faults);
  std::thread second(series, 5, &faults);
  first.join();
  second.join();
  EXPECT_EQ(faults.load(), 0);
}

// Workers wait a moment for the next launch and then block: an idle pool burns no processor time.
TEST_F(ParallelLaunch, IdleWorkersBlock) {
  RuntimeTestSetThreadCount(8);
  Tally tally(8);
  ASSERT_EQ(TVMBackendParallelLaunch(CountTask, &tally, 0), 0);
  // Gives the workers time to end their short wait before the measurement starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // std::clock counts processor time of the whole process, so this thread's sleep adds almost
  // nothing while spinning workers would: 7 times 0.3 s is 2.1 s.
  std::clock_t start = std::clock();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_LT(seconds, 0.1) << "7 workers spinning would burn about 2 s";
}

TEST_F(ParallelLaunch, ThreadCountComesFromTvmNumThreads) {
  const char* saved = std::getenv("TVM_NUM_THREADS");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  std::string saved_value = saved ? saved : "";
  struct Case {
    const char* value;  // nullptr: unset
    int expected;
    bool warns;  // a value that is not a positive integer is named in a warning
  };
  // Never the machine's size unasked: whatever is not a positive count means one thread.
  const Case cases[] = {{"1", 1, false},  {"3", 3, false},  {"16", 16, false}, {"100000", 256, false},
                        {"0", 1, true},   {"-2", 1, true},  {"abc", 1, true},  {"4x", 1, true},
                        {"", 1, true},    {nullptr, 1, false}};
  // A number that is too large is cut to 256 without a warning, while "4x" is refused as a whole
  // rather than read as 4. An empty value warns, an unset one does not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv("TVM_NUM_THREADS", c.value, 1); else unsetenv("TVM_NUM_THREADS");
    testing::internal::CaptureStderr();
    // The variable is read during this call, so the capture of stderr has to enclose it.
    RuntimeTestSetThreadCount(0);
    std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(RuntimeTestThreadCount(), c.expected);
    EXPECT_EQ(warning, c.warns ? "[ZELKOR_W]: TVM_NUM_THREADS=\"" + std::string(c.value) +
                                     "\" is not a positive integer: running on one thread\n"
                               : "");
  }
  // Must come before TearDown, which sizes the pool from this variable again.
  if (saved) setenv("TVM_NUM_THREADS", saved_value.c_str(), 1); else unsetenv("TVM_NUM_THREADS");
}

TEST_F(ParallelLaunch, TaskCountZeroMeansTheWorkerCount) {
  RuntimeTestSetThreadCount(5);
  Tally tally(5);
  ASSERT_EQ(TVMBackendParallelLaunch(CountTask, &tally, 0), 0);
  // The counts start at zero, so a 5 in each slot also shows that the task ran.
  for (int t = 0; t < 5; ++t) EXPECT_EQ(tally.seen_num_task[t].load(), 5);
}

}  // namespace
