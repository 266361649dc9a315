// Memory of a host: the peak resident size of a process that links the shared library and feeds
// one engine as it reads (60 s of audio, made 160 samples at a time and never held whole), and what each further handle adds, all in one thread or
// each on its own thread (each handle fed 5 s before the count). Every figure comes from a fresh
// process (this program run again with a mode), so nothing measured earlier is in it.
//   bench_memory                 the report
//   bench_memory one             one engine; prints "RESULT peak_kib rss_kib"
//   bench_memory loaded          no engine: the library loaded and nothing called; the same line
//   bench_memory handles K same  K engines in this thread; prints "RESULT peak_kib rss_kib"
//   bench_memory handles K own   K engines, each created and fed on its own thread
//   bench_memory allocations     heap allocations per chunk; prints "RESULT per_chunk 0"
//   bench_memory parts           one engine fed 60 s, then its resident pages by kind of mapping
//                                (/proc/self/smaps) and, for the files, those 30 s more read once
//                                their pages are given back ("PART kib streaming_kib name"), then
//                                the blocks of 4 KiB or more it holds ("BLOCK bytes resident_kib phase")
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_audio.h"
#include "include/orvel_zelkor.h"

// Every heap allocation of the process, the library's included, is counted here: this program's
// definitions come before the C library's, which still does the work.
extern "C" {
void* __libc_malloc(size_t bytes);
void* __libc_calloc(size_t count, size_t bytes);
void* __libc_realloc(void* block, size_t bytes);
void* __libc_memalign(size_t alignment, size_t bytes);
void __libc_free(void* block);
}

namespace {
std::atomic<long> g_allocations{0};

// The live blocks of 4 KiB or more (heap blocks and anonymous mappings), with the phase that made
// them, once a mode starts tracking: what the anonymous memory and the heap consist of.
enum Phase : int { kNotTracked, kCreation, kStreaming };
struct Tracked {
  uintptr_t at;
  size_t bytes;
  int phase;
};
constexpr size_t kTrackedBytes = 4096;
constexpr size_t kTrackedMax = 4096;
Tracked g_tracked[kTrackedMax];
size_t g_tracked_count = 0;
std::atomic<int> g_phase{kNotTracked};
std::atomic_flag g_tracked_lock = ATOMIC_FLAG_INIT;

class TrackedLock {
 public:
  TrackedLock() {
    while (g_tracked_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~TrackedLock() { g_tracked_lock.clear(std::memory_order_release); }
};

void* Track(void* block, size_t bytes) {
  const int phase = g_phase.load(std::memory_order_relaxed);
  if (block == nullptr || phase == kNotTracked || bytes < kTrackedBytes) return block;
  TrackedLock lock;
  if (g_tracked_count < kTrackedMax) {
    g_tracked[g_tracked_count++] = {reinterpret_cast<uintptr_t>(block), bytes, phase};
  }
  return block;
}

void Untrack(void* block) {
  if (block == nullptr || g_phase.load(std::memory_order_relaxed) == kNotTracked) return;
  TrackedLock lock;
  for (size_t i = 0; i < g_tracked_count; ++i) {
    if (g_tracked[i].at == reinterpret_cast<uintptr_t>(block)) {
      g_tracked[i] = g_tracked[--g_tracked_count];
      return;
    }
  }
}

void Counted() { g_allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" void* malloc(size_t bytes) {
  Counted();
  return Track(__libc_malloc(bytes), bytes);
}
extern "C" void* calloc(size_t count, size_t bytes) {
  Counted();
  return Track(__libc_calloc(count, bytes), count * bytes);
}
extern "C" void* realloc(void* block, size_t bytes) {
  Counted();
  Untrack(block);
  return Track(__libc_realloc(block, bytes), bytes);
}
extern "C" void free(void* block) {
  Untrack(block);
  __libc_free(block);
}
extern "C" void* aligned_alloc(size_t alignment, size_t bytes) {
  Counted();
  return Track(__libc_memalign(alignment, bytes), bytes);
}
extern "C" int posix_memalign(void** out, size_t alignment, size_t bytes) {
  Counted();
  void* p = Track(__libc_memalign(alignment, bytes), bytes);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
// Anonymous mappings made by the library (the C library's own large heap blocks are counted above).
// The system header declares these two hidden; the library must bind to them.
extern "C" __attribute__((visibility("default"))) void* mmap(void* at, size_t bytes, int protection, int flags,
                                                             int fd, off_t offset) {
  void* block = reinterpret_cast<void*>(syscall(SYS_mmap, at, bytes, protection, flags, fd, offset));
  return block != MAP_FAILED && fd == -1 ? Track(block, bytes) : block;
}
extern "C" __attribute__((visibility("default"))) int munmap(void* at, size_t bytes) {
  Untrack(at);
  return static_cast<int>(syscall(SYS_munmap, at, bytes));
}

namespace {

std::string Shipped(const char* path) { return std::string(ZELKOR_SOURCE_DIR) + "/" + path; }

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), or -1.
long StatusKib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
  }
  std::fclose(f);
  return value;
}

ZelkorHandle* Create() {
  return orvel_zelkor_create(Shipped("model/tokens.txt").c_str(), Shipped("model/keywords.txt").c_str());
}

void Feed(ZelkorHandle* handle, const std::vector<int16_t>& samples) {
  for (size_t at = 0; at + 160 <= samples.size(); at += 160) orvel_zelkor_process(handle, &samples[at], 160, 160);
}

int Result(bool ok) {
  if (!ok) {
    std::fprintf(stderr, "bench_memory: an engine could not be created\n");
    return 1;
  }
  std::printf("RESULT %ld %ld\n", StatusKib("VmHWM"), StatusKib("VmRSS"));
  return 0;
}

// `seconds` streamed: each block of 160 samples made just before it is fed.
void Stream(ZelkorHandle* handle, int seconds = 60) {
  BenchAudioSource source;
  int16_t block[160];
  for (int b = 0; b < seconds * 100; ++b) {
    for (int16_t& s : block) s = source.Next();
    orvel_zelkor_process(handle, block, 160, 160);
  }
}

// Which kind of mapping a line of /proc/self/smaps describes: by the file mapped and, for the
// library's own file, by its permissions (its code, its constants and weights; the pages written,
// relocated pointers and variables, are counted apart as its data).
enum Kind : int {
  kLibraryCode,
  kLibraryConstants,
  kLibraryData,
  kCLibrary,
  kCxxRuntime,
  kMathLibrary,
  kHeap,
  kAnonymous,
  kRest,
  kKinds
};
const char* const kKindNames[kKinds] = {
    "the library's code",  "the library's constants (weights, tables)", "the library's written data",
    "C library and loader", "C++ runtime (libstdc++, libgcc_s)",        "maths library (libm)",
    "heap of the C library", "anonymous mappings",                      "the rest (this program, stacks)"};

Kind KindOf(const std::string& name, const char* perms) {
  auto has = [&](const char* part) { return name.find(part) != std::string::npos; };
  if (has("liborvel_zelkor")) {
    if (perms[2] == 'x') return kLibraryCode;
    return perms[1] == 'w' ? kLibraryData : kLibraryConstants;
  }
  if (has("/libc.so") || has("/ld-linux")) return kCLibrary;
  if (has("/libstdc++") || has("/libgcc_s")) return kCxxRuntime;
  if (has("/libm.so")) return kMathLibrary;
  if (name == "[heap]") return kHeap;
  if (name.empty()) return kAnonymous;
  return kRest;
}

// Resident KiB of the pages a block touches.
long ResidentKib(uintptr_t at, size_t bytes) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return -1;
  const uintptr_t first = at / page * page, end = (at + bytes + page - 1) / page * page;
  std::vector<unsigned char> pages((end - first) / page);
  if (mincore(reinterpret_cast<void*>(first), end - first, pages.data()) != 0) return -1;
  long resident = 0;
  for (unsigned char p : pages) resident += p & 1;
  return resident * page / 1024;
}

// A file mapping whose pages are all the file's own (none written), which can be given back and
// read again from the file.
struct CleanMapping {
  uintptr_t from;
  size_t bytes;
};

bool IsKindOfFile(int kind) { return kind <= kMathLibrary; }

// The resident KiB of each kind of mapping (/proc/self/smaps) into `kib`; the clean file mappings
// into `clean` when given.
bool ReadKinds(long* kib, std::vector<CleanMapping>* clean) {
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (f == nullptr) return false;
  std::fill(kib, kib + kKinds, 0L);
  Kind kind = kRest;
  CleanMapping mapping{};
  bool file_private = false;
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long from = 0, to = 0;
    char perms[8], path[768] = "";
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %767[^\n]", &from, &to, perms, path) >= 3) {
      kind = KindOf(path, perms);
      mapping = CleanMapping{from, to - from};
      file_private = path[0] == '/' && perms[1] != 'w' && perms[3] == 'p';
    } else if (std::strncmp(line, "Rss:", 4) == 0) {
      kib[kind] += std::atol(line + 4);
    } else if (std::strncmp(line, "Anonymous:", 10) == 0) {
      // private copies of the file's pages, written by the loader (relocations), read-only again
      const long copied = std::atol(line + 10);
      if (kind == kLibraryCode || kind == kLibraryConstants) {
        kib[kind] -= copied;
        kib[kLibraryData] += copied;
      }
      if (clean != nullptr && file_private && copied == 0) clean->push_back(mapping);
    }
  }
  std::fclose(f);
  return true;
}

// The resident KiB of each kind of mapping after 60 s and every tracked block; then the file pages
// the streaming itself reads: every clean file mapping given back (its pages come back from the
// file when touched), 30 s more streamed, and the file kinds read again.
int RunParts() {
  g_phase = kCreation;
  ZelkorHandle* handle = Create();
  if (handle == nullptr) return Result(false);
  g_phase = kStreaming;
  Stream(handle);
  long kib[kKinds], streaming_kib[kKinds];
  std::vector<CleanMapping> clean;
  if (!ReadKinds(kib, &clean)) return 1;
  std::vector<Tracked> blocks;
  {
    TrackedLock lock;
    blocks.assign(g_tracked, g_tracked + g_tracked_count);
  }
  std::vector<long> resident;
  for (const Tracked& b : blocks) resident.push_back(ResidentKib(b.at, b.bytes));
  g_phase = kNotTracked;
  for (const CleanMapping& m : clean) madvise(reinterpret_cast<void*>(m.from), m.bytes, MADV_DONTNEED);
  Stream(handle, 30);
  if (!ReadKinds(streaming_kib, nullptr)) return 1;
  orvel_zelkor_destroy(handle);
  for (int k = 0; k < kKinds; ++k) {
    std::printf("PART %ld %ld %s\n", kib[k], IsKindOfFile(k) ? streaming_kib[k] : -1L, kKindNames[k]);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::printf("BLOCK %zu %ld %d\n", blocks[i].bytes, resident[i], blocks[i].phase);
  }
  return 0;
}

int RunOne() {
  ZelkorHandle* handle = Create();
  if (handle != nullptr) Stream(handle);
  const int status = Result(handle != nullptr);
  orvel_zelkor_destroy(handle);
  return status;
}

// Allocations per 320 ms chunk in the steady state: counted over 10 s fed after the first 10 s.
int RunAllocations() {
  ZelkorHandle* handle = Create();
  if (handle == nullptr) return Result(false);
  const std::vector<int16_t> samples = BenchAudio(20);
  const std::vector<int16_t> first(samples.begin(), samples.begin() + samples.size() / 2);
  const std::vector<int16_t> second(samples.begin() + samples.size() / 2, samples.end());
  Feed(handle, first);
  const long before = g_allocations.load();
  Feed(handle, second);
  const long counted = g_allocations.load() - before;
  orvel_zelkor_destroy(handle);
  std::printf("RESULT %ld 0\n", counted * 32 / 1000);  // 10 s is 1000 / 32 chunks
  return 0;
}

int RunHandles(int count, bool own_threads) {
  const std::vector<int16_t> samples = BenchAudio(5);
  std::vector<ZelkorHandle*> handles(count, nullptr);
  if (!own_threads) {
    for (ZelkorHandle*& h : handles) {
      h = Create();
      if (h != nullptr) Feed(h, samples);
    }
    bool ok = true;
    for (ZelkorHandle* h : handles) ok = ok && h != nullptr;
    const int status = Result(ok);
    for (ZelkorHandle* h : handles) orvel_zelkor_destroy(h);
    return status;
  }
  // Each thread creates and feeds its handle, then waits until the count is taken.
  std::mutex mutex;
  std::condition_variable changed;
  int ready = 0;
  bool counted = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      handles[t] = Create();
      if (handles[t] != nullptr) Feed(handles[t], samples);
      std::unique_lock<std::mutex> lock(mutex);
      ++ready;
      changed.notify_all();
      changed.wait(lock, [&] { return counted; });
      lock.unlock();
      orvel_zelkor_destroy(handles[t]);
    });
  }
  int status;
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ready == count; });
    bool ok = true;
    for (ZelkorHandle* h : handles) ok = ok && h != nullptr;
    status = Result(ok);
    counted = true;
    changed.notify_all();
  }
  for (std::thread& th : threads) th.join();
  return status;
}

struct Block {
  long bytes;
  long resident_kib;
  int phase;
};

// Runs this program with `mode` and returns its RESULT figures (KiB), or false; its PART lines, if
// any, are added to `parts` and its BLOCK lines to `blocks`.
bool Measure(const std::string& mode, long* peak, long* rss, std::string* parts = nullptr,
             std::vector<Block>* blocks = nullptr) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  const std::string command = "'" + std::string(self) + "' " + mode + " 2>/dev/null";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return false;
  char line[512];
  bool found = false;
  while (std::fgets(line, sizeof line, child) != nullptr) {
    long kib = 0, streaming_kib = 0;
    int name_at = 0;
    if (std::sscanf(line, "RESULT %ld %ld", peak, rss) == 2) found = true;
    if (parts != nullptr && std::sscanf(line, "PART %ld %ld %n", &kib, &streaming_kib, &name_at) == 2 &&
        name_at > 0) {
      std::string name = line + name_at;
      name.erase(std::remove(name.begin(), name.end(), '\n'), name.end());
      char text[600], streaming[32] = "     -";
      if (streaming_kib >= 0) std::snprintf(streaming, sizeof streaming, "%6.2f", streaming_kib / 1024.0);
      std::snprintf(text, sizeof text, "    %-48s %6.2f %s\n", name.c_str(), kib / 1024.0, streaming);
      *parts += text;
      found = true;
    }
    Block b{};
    if (blocks != nullptr && std::sscanf(line, "BLOCK %ld %ld %d", &b.bytes, &b.resident_kib, &b.phase) == 3) {
      blocks->push_back(b);
    }
  }
  return pclose(child) == 0 && found;
}

// The blocks of 64 KiB or more one by one, largest first, and the smaller tracked ones summed.
void PrintBlocks(std::vector<Block> blocks) {
  static const char* const kMade[] = {"", "at creation", "while streaming"};
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.bytes > b.bytes; });
  std::printf("  the heap blocks and anonymous mappings of 4 KiB or more then held (KiB made, KiB resident):\n");
  long small[3][3] = {};  // by phase: count, bytes, resident KiB
  for (const Block& b : blocks) {
    const int phase = b.phase == 1 || b.phase == 2 ? b.phase : 0;
    if (b.bytes >= 64 * 1024) {
      std::printf("    %8.1f %8ld  made %s\n", b.bytes / 1024.0, b.resident_kib, kMade[phase]);
    } else {
      small[phase][0] += 1;
      small[phase][1] += b.bytes;
      small[phase][2] += b.resident_kib;
    }
  }
  for (int phase = 1; phase <= 2; ++phase) {
    if (small[phase][0] == 0) continue;
    std::printf("    %8.1f %8ld  %ld smaller blocks made %s\n", small[phase][1] / 1024.0, small[phase][2],
                small[phase][0], kMade[phase]);
  }
}

int Report() {
  constexpr int kHandles = 5;
  long per_chunk = 0, unused = 0;
  std::string parts;
  std::vector<Block> blocks;
  long one_peak = 0, one_rss = 0, base_peak = 0, base_rss = 0, same_peak = 0, same_rss = 0, own_peak = 0, own_rss = 0;
  long loaded_peak = 0;
  if (!Measure("one", &one_peak, &one_rss) || !Measure("loaded", &loaded_peak, &unused) ||
      !Measure("handles 1 same", &base_peak, &base_rss) ||
      !Measure("handles " + std::to_string(kHandles) + " same", &same_peak, &same_rss) ||
      !Measure("handles " + std::to_string(kHandles) + " own", &own_peak, &own_rss) ||
      !Measure("allocations", &per_chunk, &unused) || !Measure("parts", &unused, &unused, &parts, &blocks)) {
    std::fprintf(stderr, "bench_memory: a measuring run failed\n");
    return 1;
  }
  const double mib = 1024.0;
  std::printf("Host memory (resident, MiB; the shared library, one thread unless said)\n");
  std::printf("  peak, one engine fed 60 s as it reads      %8.2f\n", one_peak / mib);
  std::printf("  of which, after the 60 s; then the file pages 30 s more of streaming read once they\n"
              "  are given back:\n%s",
              parts.c_str());
  PrintBlocks(blocks);
  std::printf("  peak, the library loaded and no engine      %8.2f\n", loaded_peak / mib);
  std::printf("  resident, one engine fed 5 s               %8.2f\n", base_rss / mib);
  std::printf("  each further handle, the same thread        %8.2f  (%d handles: %.2f)\n",
              (same_rss - base_rss) / mib / (kHandles - 1), kHandles, same_rss / mib);
  std::printf("  each further handle, each on its own thread %8.2f  (%d handles: %.2f)\n",
              (own_rss - base_rss) / mib / (kHandles - 1), kHandles, own_rss / mib);
  std::printf("Heap allocations per 320 ms chunk (steady state)  %ld\n", per_chunk);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The report reads only the RESULT line of a measuring run, not the keyword table creation prints.
  if (argc == 2 && std::strcmp(argv[1], "one") == 0) return RunOne();
  if (argc == 2 && std::strcmp(argv[1], "loaded") == 0) return Result(true);
  if (argc == 2 && std::strcmp(argv[1], "allocations") == 0) return RunAllocations();
  if (argc == 2 && std::strcmp(argv[1], "parts") == 0) return RunParts();
  if (argc == 4 && std::strcmp(argv[1], "handles") == 0) {
    const int count = std::atoi(argv[2]);
    if (count >= 1 && count <= 64) return RunHandles(count, std::strcmp(argv[3], "own") == 0);
  }
  if (argc == 1) return Report();
  std::fprintf(stderr, "usage: bench_memory [one | loaded | handles K same|own | allocations | parts]\n");
  return 2;
}
