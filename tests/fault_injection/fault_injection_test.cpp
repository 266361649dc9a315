// Exhausted memory through the exported functions, with the real encoder: allocations fail one at a
// time, or every one from some point on, over creation and over the first chunks of feeding. Each
// case runs in a child process, so that a signal (an abort, a crash) shows as such. Whatever fails,
// creation returns NULL or a working handle, every call returns 0 or a documented failure code, and
// once memory is back the handle works again.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "failing_allocator.h"
#include "include/orvel_zelkor.h"

namespace {

const std::string kTokens = std::string(ZELKOR_SOURCE_DIR) + "/model/tokens.txt";
const std::string kKeywords = std::string(ZELKOR_SOURCE_DIR) + "/model/keywords.txt";
constexpr int kFirstChunkCalls = 46;  // the streaming framing's first chunk; then one every 32 calls
constexpr int kChunkCalls = 32;

// A child's verdict: empty when everything held, else what went wrong.
using ChildBody = std::function<std::string()>;

struct ChildResult {
  bool signalled = false;
  int signal = 0;
  std::string complaint;
};

// Runs body in a child process whose own output is discarded (standard error is kept when
// FAULT_INJECTION_STDERR is set); its verdict comes back through a pipe.
ChildResult RunInChild(const ChildBody& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {false, 0, "no pipe"};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    if (std::getenv("FAULT_INJECTION_STDERR") == nullptr) dup2(null_fd, 2);  // set to see why a case fails
    const std::string complaint = body();
    std::fflush(nullptr);
    if (!complaint.empty() && write(pipe_fds[1], complaint.data(), complaint.size()) < 0) _exit(2);
    _exit(complaint.empty() ? 0 : 1);
  }
  close(pipe_fds[1]);
  ChildResult result;
  char buffer[512];
  for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) result.complaint.append(buffer, got);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.signalled = WIFSIGNALED(status);
  result.signal = result.signalled ? WTERMSIG(status) : 0;
  if (!result.signalled && WEXITSTATUS(status) != 0 && result.complaint.empty()) result.complaint = "exit status";
  return result;
}

// A count measured in a child (so this process never builds an engine, and every child starts as
// a fresh process would).
int64_t CountInChild(const std::function<int64_t()>& count) {
  int64_t value = -1;
  ChildResult r = RunInChild([&] { return std::to_string(count()); });
  if (!r.signalled && !r.complaint.empty()) value = std::stoll(r.complaint);
  return value;
}

// Every n up to 40, then a geometric progression to count, and count itself: deterministic, and
// dense where creation and the first chunk begin.
std::vector<int64_t> SampledPoints(int64_t count) {
  std::set<int64_t> points;
  for (int64_t n = 1; n <= std::min<int64_t>(40, count); ++n) points.insert(n);
  for (double n = 40; n < static_cast<double>(count); n *= 1.13) points.insert(static_cast<int64_t>(n));
  points.insert(count);
  return {points.begin(), points.end()};
}

// Feeds calls frames of a deterministic signal; the status of each call goes to statuses.
void Feed(ZelkorHandle* h, int calls, std::vector<int64_t>* statuses) {
  int16_t frame[ORVEL_ZELKOR_FRAME_SAMPLES];
  for (int c = 0; c < calls; ++c) {
    for (int i = 0; i < ORVEL_ZELKOR_FRAME_SAMPLES; ++i) {
      frame[i] = static_cast<int16_t>(4000.0 * std::sin(0.05 * (c * ORVEL_ZELKOR_FRAME_SAMPLES + i)) + 37 * (i % 7));
    }
    statuses->push_back(orvel_zelkor_process(h, frame, ORVEL_ZELKOR_FRAME_SAMPLES, ORVEL_ZELKOR_FRAME_SAMPLES));
  }
}

std::string OnlyStatuses(const std::vector<int64_t>& statuses, std::initializer_list<int64_t> allowed,
                         const char* when) {
  for (size_t i = 0; i < statuses.size(); ++i) {
    bool known = false;
    for (int64_t a : allowed) known = known || statuses[i] == a;
    if (!known) return std::string(when) + ": call " + std::to_string(i + 1) + " returned " + std::to_string(statuses[i]);
  }
  return "";
}

// With memory back: two more chunks, every call 0, then a clean destroy.
std::string WorksAgain(ZelkorHandle* h) {
  std::vector<int64_t> statuses;
  Feed(h, 2 * kChunkCalls, &statuses);
  std::string complaint = OnlyStatuses(statuses, {ORVEL_ZELKOR_OK}, "with memory back");
  const int64_t destroyed = orvel_zelkor_destroy(h);
  if (complaint.empty() && destroyed != ORVEL_ZELKOR_OK) complaint = "destroy returned " + std::to_string(destroyed);
  return complaint;
}

ZelkorHandle* Create() { return orvel_zelkor_create(kTokens.c_str(), kKeywords.c_str()); }

// A new handle fed by feed (calls frames, one status each) while memory fails as mode and n say:
// every call returns 0 or "chunk not processed", and with memory back the handle works again.
std::string FeedUnderFailingMemory(FailureMode mode, int64_t n, int calls, const char* when,
                                   const std::function<void(ZelkorHandle*, std::vector<int64_t>*)>& feed) {
  ZelkorHandle* h = Create();
  if (h == nullptr) return "no handle";
  std::vector<int64_t> statuses;
  statuses.reserve(static_cast<size_t>(calls));  // the test's own memory is had before failures begin
  ArmAllocator(mode, n);
  feed(h, &statuses);
  DisarmAllocator();
  const std::string complaint = OnlyStatuses(statuses, {ORVEL_ZELKOR_OK, ORVEL_ZELKOR_BAD_HANDLE}, when);
  return complaint.empty() ? WorksAgain(h) : complaint;
}

struct Sweep {
  const char* name;
  FailureMode mode;
};
const Sweep kSweeps[] = {{"the n-th allocation fails", FailureMode::kNth},
                         {"every allocation from the n-th on fails", FailureMode::kNthOnward}};

void ExpectHeld(const ChildResult& r, const Sweep& sweep, int64_t n) {
  EXPECT_FALSE(r.signalled) << sweep.name << ", n = " << n << ": signal " << r.signal;
  EXPECT_EQ(r.complaint, "") << sweep.name << ", n = " << n;
}

TEST(FaultInjection, CreationReturnsNullOrAWorkingHandle) {
  const int64_t count = CountInChild([] {
    ArmAllocator(FailureMode::kNone, 0);
    ZelkorHandle* h = Create();
    const int64_t n = DisarmAllocator();
    orvel_zelkor_destroy(h);
    return n;
  });
  ASSERT_GT(count, 100);
  for (const Sweep& sweep : kSweeps) {
    for (int64_t n : SampledPoints(count)) {
      ExpectHeld(RunInChild([&] {
                   ArmAllocator(sweep.mode, n);
                   ZelkorHandle* h = Create();
                   DisarmAllocator();
                   if (h == nullptr) h = Create();  // memory is back: a new creation works
                   return h == nullptr ? std::string("no handle with memory back") : WorksAgain(h);
                 }),
                 sweep, n);
    }
  }
}

TEST(FaultInjection, FeedingReturnsZeroOrChunkNotProcessed) {
  constexpr int kCalls = kFirstChunkCalls + kChunkCalls;  // two chunks
  const int64_t count = CountInChild([] {
    ZelkorHandle* h = Create();
    std::vector<int64_t> statuses;
    statuses.reserve(kCalls);
    ArmAllocator(FailureMode::kNone, 0);
    Feed(h, kCalls, &statuses);
    const int64_t n = DisarmAllocator();
    orvel_zelkor_destroy(h);
    return n;
  });
  ASSERT_GT(count, 10);
  for (const Sweep& sweep : kSweeps) {
    for (int64_t n : SampledPoints(count)) {
      ExpectHeld(RunInChild([&] {
                   return FeedUnderFailingMemory(sweep.mode, n, kCalls, "memory failing",
                                                 [&](ZelkorHandle* h, std::vector<int64_t>* statuses) {
                                                   Feed(h, kCalls, statuses);
                                                 });
                 }),
                 sweep, n);
    }
  }
}

// A thread's first chunk sets up its per-thread state (last error, scratch pool), which must not
// need memory to register.
TEST(FaultInjection, AThreadsFirstChunkUnderFailingMemory) {
  for (const Sweep& sweep : kSweeps) {
    for (int64_t n : SampledPoints(200)) {
      // The thread exists before memory starts failing; its first call to the engine comes after.
      ExpectHeld(RunInChild([&] {
                   std::atomic<bool> go{false};
                   std::vector<int64_t>* thread_statuses = nullptr;
                   ZelkorHandle* handle = nullptr;
                   std::thread feeder([&] {
                     while (!go.load()) std::this_thread::yield();
                     if (handle != nullptr) Feed(handle, kFirstChunkCalls, thread_statuses);
                   });
                   std::string complaint = FeedUnderFailingMemory(
                       sweep.mode, n, kFirstChunkCalls, "first chunk on a new thread",
                       [&](ZelkorHandle* h, std::vector<int64_t>* statuses) {
                         handle = h;
                         thread_statuses = statuses;
                         go.store(true);
                         feeder.join();
                       });
                   if (feeder.joinable()) {  // no handle was made
                     go.store(true);
                     feeder.join();
                   }
                   return complaint;
                 }),
                 sweep, n);
    }
  }
}

// The handle's memory is kept after destroy (the allocator releases nothing), so the cleared check
// word can be seen and a second destroy or a late call finds no engine.
TEST(FaultInjection, ADestroyedHandleIsRefused) {
  ChildResult r = RunInChild([] {
    ZelkorHandle* h = Create();
    if (h == nullptr) return std::string("no handle");
    KeepFreedMemory(true);
    if (orvel_zelkor_destroy(h) != ORVEL_ZELKOR_OK) return std::string("first destroy failed");
    uint64_t magic = 1;
    std::memcpy(&magic, h, sizeof(magic));
    if (magic != 0) return "check word still " + std::to_string(magic);
    int16_t frame[ORVEL_ZELKOR_FRAME_SAMPLES] = {};
    if (orvel_zelkor_process(h, frame, ORVEL_ZELKOR_FRAME_SAMPLES, 0) != ORVEL_ZELKOR_BAD_HANDLE) {
      return std::string("a call through the destroyed handle was taken");
    }
    if (orvel_zelkor_destroy(h) != ORVEL_ZELKOR_BAD_HANDLE) return std::string("a second destroy was taken");
    return std::string();
  });
  EXPECT_FALSE(r.signalled) << r.signal;
  EXPECT_EQ(r.complaint, "");
}

}  // namespace
