// TVMBackendParallelLaunch: runs every task of a launch once, on a pool of persistent workers with
// the caller taking part, or inline when one thread is configured. A failed task fails the launch.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/runtime_api.h"
#include "runtime/runtime_error.h"
#include "runtime/runtime_limits.h"
#include "runtime/runtime_test_hooks.h"
#include "runtime/thread_scratch.h"

namespace zelkor::runtime {
namespace {

// TVM_NUM_THREADS as a positive count (capped). Anything else means one thread, with a warning
// naming the value: the engine asks for one thread when the host has not asked for more, so an
// unset variable means that request failed, and nothing may start threads nobody asked for.
int ThreadCountFromEnvironment() {
  const char* text = std::getenv("TVM_NUM_THREADS");
  if (text == nullptr) return 1;
  if (*text != '\0') {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end == '\0' && value >= 1) return static_cast<int>(std::min<long>(value, kMaxWorkerThreads));
  }
  std::fprintf(stderr, "[ZELKOR_W]: TVM_NUM_THREADS=\"%s\" is not a positive integer: running on one thread\n",
               text);
  return 1;
}

// One launch: tasks are claimed one id at a time, so each id runs exactly once whoever runs it.
class Launch {
 public:
  Launch(FTVMParallelLambda lambda, void* cdata, int num_task)
      : lambda_(lambda), cdata_(cdata), num_task_(num_task) {}

  void Work() {
    TVMParallelGroupEnv env{nullptr, num_task_};
    for (int64_t t = next_.fetch_add(1); t < num_task_; t = next_.fetch_add(1)) {
      ClearLastError();
      int status = -1;  // a task that throws fails like one that returns non-zero
      try {
        status = lambda_(static_cast<int>(t), &env, cdata_);
      } catch (...) {
      }
      if (status != 0) Record(static_cast<int>(t), status);
    }
  }

  // 0, or -1 with "Task <id> error: <message>" lines for the failed tasks as the caller's last error.
  int Finish() {
    if (failures_.empty() && !unrecorded_failure_.load()) return 0;
    std::sort(failures_.begin(), failures_.end());
    std::string message;
    for (const auto& [task, text] : failures_) {
      if (!message.empty()) message += "\n";
      message += "Task " + std::to_string(task) + " error: " + text;
    }
    if (message.empty()) message = "out of memory";
    SetLastError(message);
    return -1;
  }

 private:
  // Runs on worker threads too, where nothing may escape: a failure whose text cannot be kept
  // still fails the launch.
  void Record(int task, int status) noexcept {
    try {
      std::string text = LastError()[0] == '\0' ? "status " + std::to_string(status) : LastError();
      std::lock_guard<std::mutex> lock(failures_mutex_);
      failures_.emplace_back(task, std::move(text));
    } catch (...) {
      unrecorded_failure_.store(true);
    }
  }

  FTVMParallelLambda lambda_;
  void* cdata_;
  int num_task_;
  std::atomic<int64_t> next_{0};  // 64 bits: claims past the last task cannot wrap
  std::atomic<bool> unrecorded_failure_{false};
  std::mutex failures_mutex_;
  std::vector<std::pair<int, std::string>> failures_;
};

// Set while a thread runs tasks (always on workers), so a launch from inside a task runs inline
// instead of waiting for the pool it occupies.
thread_local bool t_in_launch = false;

class InLaunch {
 public:
  InLaunch() { t_in_launch = true; }
  ~InLaunch() { t_in_launch = false; }
};

// How long a worker keeps watching for the next launch, and the caller for the workers' end,
// before blocking. A condition-variable wake costs far more than this on a loaded machine, and
// the kernels' launches come a few microseconds apart, so workers stay awake across a pass and
// fall asleep soon after it.
constexpr int kBusySpins = 2000;
constexpr size_t kCacheLine = 64;
constexpr std::chrono::microseconds kSpinBudget{200};

// Between a store and a later load of another variable that each side of a handshake makes (the
// caller withdraws a launch and then reads the user count; a worker joins and then reads the
// launch): neither may read before its own store is visible. Sequentially consistent atomics
// promise that, but an emulated Arm build (the release store and acquire load run as the host's
// plain store and load) lets the load pass the store; a full fence holds on every target.
inline void StoreThenLoad() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// True as soon as ready() holds; false if it still does not after the budget.
template <typename Ready>
bool SpinUntil(Ready&& ready) {
  for (int i = 0; i < kBusySpins; ++i) {
    if (ready()) return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + kSpinBudget;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::yield();  // lets the thread that makes ready() true run on a busy machine
  }
  return ready();
}

// The caller publishes a launch in job_ and bumps generation_; workers that see the change join
// (users_), run tasks until none are left and leave. The caller runs tasks too, then withdraws the
// launch and waits until no worker holds it, so a late worker never touches a finished launch.
// Workers and caller spin first and block after; the sleepers_ and caller_waiting_ flags, with a
// fence between each handshake's store and load (StoreThenLoad), tell the other side when a notify
// is needed.
class WorkerPool {
 public:
  ~WorkerPool() { Resize(0); }

  int ThreadCount() {
    std::lock_guard<std::mutex> lock(launch_mutex_);
    return ConfiguredThreads();
  }

  void SetThreadCount(int threads) {
    std::lock_guard<std::mutex> lock(launch_mutex_);
    threads_ = threads > 0 ? std::min(threads, kMaxWorkerThreads) : ThreadCountFromEnvironment();
    Resize(0);
  }

  void ForceTaskCount(int num_task) { forced_tasks_.store(num_task > 0 ? num_task : 0); }

  int Run(FTVMParallelLambda lambda, void* cdata, int num_task) {
    if (lambda == nullptr) {
      SetLastError("TVMBackendParallelLaunch: NULL task function");
      return -1;
    }
    if (num_task < 0) {
      SetLastError("TVMBackendParallelLaunch: negative task count " + std::to_string(num_task));
      return -1;
    }
    std::unique_lock<std::mutex> launch_lock(launch_mutex_, std::defer_lock);
    bool pooled = !t_in_launch && launch_lock.try_lock();
    int threads = pooled ? ConfiguredThreads() : 1;
    int forced = forced_tasks_.load();
    int tasks = forced > 0 ? forced : (num_task == 0 ? (pooled ? threads : 1) : num_task);
    Launch launch(lambda, cdata, tasks);
    if (!pooled || threads == 1 || tasks == 1) {
      InLaunch mark;
      launch.Work();
      return launch.Finish();
    }
    if (workers_.size() + 1 != static_cast<size_t>(threads)) Resize(threads - 1);
    Publish(&launch);
    {
      InLaunch mark;
      launch.Work();
    }
    Withdraw();
    return launch.Finish();
  }

 private:
  // Called with launch_mutex_ held.
  int ConfiguredThreads() {
    if (threads_ == 0) threads_ = ThreadCountFromEnvironment();
    return threads_;
  }

  // Called with launch_mutex_ held (or from the destructor): stops every worker, then starts count.
  void Resize(int count) {
    stop_.store(true);
    WakeSleepers();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    stop_.store(false);
    for (int i = 0; i < count; ++i) {
      try {
        workers_.emplace_back([this, start = generation_.load()] { WorkerLoop(start); });
      } catch (const std::exception&) {
        break;  // fewer workers: the caller and those started share the tasks
      }
    }
  }

  void Publish(Launch* launch) {
    job_.store(launch);
    generation_.fetch_add(1);
    StoreThenLoad();
    if (sleepers_.load() > 0) WakeSleepers();
  }

  // After the caller's own Work(): every task is claimed, so once no worker holds the launch
  // every task has finished.
  void Withdraw() {
    job_.store(nullptr);
    StoreThenLoad();
    auto idle = [this] { return users_.load() == 0; };
    if (SpinUntil(idle)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    caller_waiting_.store(true);
    StoreThenLoad();
    done_.wait(lock, idle);
    caller_waiting_.store(false);
  }

  void WakeSleepers() {
    { std::lock_guard<std::mutex> lock(mutex_); }  // a worker between its check and its wait
    wake_.notify_all();
  }

  void WorkerLoop(uint64_t seen) {
    t_in_launch = true;
    ScratchHold scratch;  // a worker's tasks of every launch use one pool, its own until it ends
    for (;;) {
      uint64_t now = seen;
      auto changed = [&] {
        now = generation_.load();
        return now != seen || stop_.load();
      };
      if (!SpinUntil(changed)) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1);
        StoreThenLoad();
        wake_.wait(lock, changed);
        sleepers_.fetch_sub(1);
      }
      if (stop_.load()) return;
      seen = now;
      users_.fetch_add(1);
      StoreThenLoad();
      if (Launch* launch = job_.load()) launch->Work();
      const bool last = users_.fetch_sub(1) == 1;
      StoreThenLoad();
      if (last && caller_waiting_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_one();
      }
    }
  }

  std::mutex launch_mutex_;  // one pooled launch at a time; also guards threads_ and workers_
  int threads_ = 0;          // 0 until the first launch reads TVM_NUM_THREADS
  std::atomic<int> forced_tasks_{0};
  std::vector<std::thread> workers_;

  // What idle workers watch, apart from what joining workers change (no false sharing).
  alignas(kCacheLine) std::atomic<uint64_t> generation_{0};  // bumped by every pooled launch
  std::atomic<Launch*> job_{nullptr};                        // the launch workers may join, or null
  std::atomic<bool> stop_{false};
  std::atomic<int> sleepers_{0};  // workers blocked, or about to block, on wake_
  alignas(kCacheLine) std::atomic<int> users_{0};  // workers inside (or entering) a launch
  std::atomic<bool> caller_waiting_{false};
  alignas(kCacheLine) std::mutex mutex_;  // pairs with the two condition variables
  std::condition_variable wake_;
  std::condition_variable done_;
};

WorkerPool& Pool() {
  static WorkerPool pool;
  return pool;
}

}  // namespace
}  // namespace zelkor::runtime

using namespace zelkor::runtime;

extern "C" int TVMBackendParallelLaunch(FTVMParallelLambda flambda, void* cdata, int num_task) {
  int status = -1;
  int guard = GuardCall([&] { status = Pool().Run(flambda, cdata, num_task); });
  return guard != 0 ? -1 : status;
}

extern "C" void RuntimeTestForceTaskCount(int num_task) { Pool().ForceTaskCount(num_task); }
extern "C" void RuntimeTestSetThreadCount(int num_threads) { Pool().SetThreadCount(num_threads); }
extern "C" int RuntimeTestThreadCount(void) { return Pool().ThreadCount(); }
