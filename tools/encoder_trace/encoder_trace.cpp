// encoder-trace: runs the engine over a 16 kHz mono PCM16 WAV file and writes, for the first chunks,
// what the encoder took and gave: the feature chunk x, every state input, encoder_out and every new
// state, as raw little-endian files (float32; processed_lens int64) named
// chunk<k>_<tensor>.bin, k from 1. Used to compare the library's encoder with the PyTorch network.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/encoder_state_arena.h"
#include "engine/zelkor_engine.h"
#include "engine/zelkor_handle.h"
#include "include/orvel_zelkor.h"
#include "search/transducer.h"

namespace {

struct Trace {
  ZelkorHandle* handle = nullptr;
  std::string dir;
  int chunks_wanted = 0;
  int chunk = 0;
  bool failed = false;
  std::vector<uint8_t> inputs;  // the arena before the chunk's encoder run
};
Trace g_trace;

bool WriteFile(const std::string& path, const void* data, size_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "encoder-trace: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const bool ok = std::fwrite(data, 1, bytes, f) == bytes;
  return std::fclose(f) == 0 && ok;
}

std::string ChunkPath(const char* tensor) {
  return g_trace.dir + "/chunk" + std::to_string(g_trace.chunk) + "_" + tensor + ".bin";
}

// Called in place of the search after each encoder run: the arena now holds the new state.
int64_t Record(ZelkorTransducer*, const float* encoder_out) {
  ++g_trace.chunk;
  if (g_trace.chunk > g_trace.chunks_wanted) return 0;
  const uint8_t* arena = g_trace.handle->arena;
  bool ok = WriteFile(ChunkPath("encoder_out"), encoder_out, static_cast<size_t>(kEncoderOutSlot.bytes));
  // x as the front end wrote it during this call (the run leaves it); the state as it was before.
  ok = ok && WriteFile(ChunkPath("x"), arena + kArenaXOffset, kArenaXBytes);
  for (int k = 1; k < kEncoderNumInputs; ++k) {
    const EncoderTensorSlot& slot = kEncoderInputSlots[k];
    ok = ok && WriteFile(ChunkPath(slot.name), g_trace.inputs.data() + slot.offset, static_cast<size_t>(slot.bytes));
    const std::string name = std::string("new_") + slot.name;
    ok = ok && WriteFile(ChunkPath(name.c_str()), arena + slot.offset, static_cast<size_t>(slot.bytes));
  }
  g_trace.failed = g_trace.failed || !ok;
  return 0;
}

// The samples of a canonical 16 kHz mono PCM16 WAV file.
bool ReadWav(const char* path, std::vector<int16_t>* samples) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "encoder-trace: cannot open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(bytes[at] | (bytes[at + 1] << 8)); };
  auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    std::fprintf(stderr, "encoder-trace: %s is not a WAV file\n", path);
    return false;
  }
  bool format_ok = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    if (size > bytes.size() - body) break;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      format_ok = u16(body) == 1 && u16(body + 2) == 1 && u32(body + 4) == 16000 && u16(body + 14) == 16;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && format_ok) {
      for (size_t i = 0; i + 1 < size; i += 2) samples->push_back(static_cast<int16_t>(u16(body + i)));
      return true;
    }
    at = body + size + (size & 1);
  }
  std::fprintf(stderr, "encoder-trace: %s is not 16 kHz mono 16-bit PCM\n", path);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: encoder-trace TOKENS KEYWORDS AUDIO.wav OUT_DIR CHUNKS\n");
    return 2;
  }
  std::vector<int16_t> samples;
  if (!ReadWav(argv[3], &samples)) return 1;
  g_trace.dir = argv[4];
  g_trace.chunks_wanted = std::atoi(argv[5]);
  g_trace.handle = orvel_zelkor_create(argv[1], argv[2]);
  if (g_trace.handle == nullptr) {
    std::fprintf(stderr, "encoder-trace: the engine could not be created\n");
    return 1;
  }
  EngineSetChunkSearch(Record);
  for (size_t at = 0; at + 160 <= samples.size() && g_trace.chunk < g_trace.chunks_wanted; at += 160) {
    // The state as the next encoder run will find it (the run happens inside the call).
    g_trace.inputs.assign(g_trace.handle->arena, g_trace.handle->arena + kEncoderStateArenaBytes);
    if (orvel_zelkor_process(g_trace.handle, &samples[at], 160, 160) != 0) g_trace.failed = true;
  }
  orvel_zelkor_destroy(g_trace.handle);
  if (g_trace.chunk < g_trace.chunks_wanted) {
    std::fprintf(stderr, "encoder-trace: the audio holds only %d chunk(s)\n", g_trace.chunk);
    return 1;
  }
  return g_trace.failed ? 1 : 0;
}
