// zelkor-fbank, run as a program: its rows are the rows of the front end's chunks, in WAV and raw
// form, one file or a list; bad inputs are reported one by one and never stop the others.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frontend/feature_frontend.h"
#include "frontend/test_signal.h"

namespace {

constexpr int kFrame = kFrontendFrameSamples;
constexpr int kRowFloats = kChunkBins;
constexpr int kChunkFloats = kChunkRows * kChunkBins;

struct ProgramRun {
  int exit_code = -1;
  std::vector<std::string> lines;  // standard output
};

ProgramRun RunTool(const std::string& arguments) {
  const std::string command = std::string(ZELKOR_TARGET_RUNNER) + ZELKOR_FBANK_PROGRAM + " " + arguments + " 2>/dev/null";
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return run;
  }
  char buffer[4096];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    run.lines.push_back(line);
  }
  const int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string TempPath(const std::string& name) { return testing::TempDir() + "zelkor_fbank_" + name; }

std::vector<char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::vector<float> ReadRows(const std::string& path) {
  const std::vector<char> bytes = ReadBytes(path);
  EXPECT_EQ(bytes.size() % (sizeof(float) * kRowFloats), 0u) << path;
  std::vector<float> rows(bytes.size() / sizeof(float));
  if (!rows.empty()) memcpy(rows.data(), bytes.data(), rows.size() * sizeof(float));
  return rows;
}

void WriteRaw(const std::string& path, const std::vector<int16_t>& samples) {
  WriteBytes(path, samples.data(), samples.size() * sizeof(int16_t));
}

void PutLE(std::vector<char>* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

struct WavLayout {
  uint32_t rate = 16000;
  uint16_t channels = 1;
  uint16_t bits = 16;
  size_t drop_tail_bytes = 0;  // cut off the end of the data after writing a full header
};

// A canonical 44-byte-header PCM WAV file, written by hand so the test does not use the reader
// under test.
void WriteWav(const std::string& path, const std::vector<int16_t>& samples, const WavLayout& layout = {}) {
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * sizeof(int16_t));
  std::vector<char> out;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  PutLE(&out, 36 + data_bytes, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLE(&out, 16, 4);
  PutLE(&out, 1, 2);  // PCM
  PutLE(&out, layout.channels, 2);
  PutLE(&out, layout.rate, 4);
  PutLE(&out, layout.rate * layout.channels * layout.bits / 8, 4);
  PutLE(&out, layout.channels * layout.bits / 8, 2);
  PutLE(&out, layout.bits, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  PutLE(&out, data_bytes, 4);
  const char* data = reinterpret_cast<const char*>(samples.data());
  out.insert(out.end(), data, data + data_bytes - layout.drop_tail_bytes);
  WriteBytes(path, out.data(), out.size());
}

// The 16-bit samples of a canonical PCM WAV file: the "data" chunk found by walking the chunks.
std::vector<int16_t> WavSamples(const std::string& path) {
  const std::vector<char> bytes = ReadBytes(path);
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = u32(at + 4);
    if (memcmp(&bytes[at], "data", 4) == 0) {
      const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 2;
      std::vector<int16_t> samples(n);
      memcpy(samples.data(), &bytes[at + 8], n * 2);
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << "no data chunk in " << path;
  return {};
}

// The chunks the streaming front end writes into the arena when the engine feeds it these samples.
std::vector<std::vector<float>> ReferenceChunks(const std::vector<int16_t>& samples) {
  const FrontendConfig config = {kChunkBins, 16000, kFrontendWindowSamples, kFrame, kFrontendModelType};
  FeatureFrontend* frontend = FeatureFrontendCreate(&config);
  EXPECT_NE(frontend, nullptr);
  std::vector<unsigned char> arena(kArenaXOffset + kArenaXBytes);
  std::vector<std::vector<float>> chunks;
  for (size_t i = 0; frontend != nullptr && i < samples.size() / kFrame; ++i) {
    int64_t produced = 0;
    FeatureFrontendAcceptFrame(frontend, samples.data() + i * kFrame, kFrame, static_cast<int64_t>(i), arena.data(),
                               &produced, kFrame);
    if (produced == kFrontendChunkValues) {
      std::vector<float> chunk(kChunkFloats);
      memcpy(chunk.data(), arena.data() + kArenaXOffset, kArenaXBytes);
      chunks.push_back(chunk);
    }
  }
  FeatureFrontendDestroy(frontend);
  return chunks;
}

// Chunk c holds rows 32c to 32c + 44; every chunk row must be the tool's row bit for bit.
void ExpectRowsMatchChunks(const std::vector<float>& rows, const std::vector<int16_t>& samples) {
  const std::vector<std::vector<float>> chunks = ReferenceChunks(samples);
  const size_t row_count = rows.size() / kRowFloats;
  ASSERT_EQ(row_count, samples.size() / kFrame - 1);
  const size_t expected_chunks = row_count < kChunkRows ? 0 : 1 + (row_count - kChunkRows) / kFrontendChunkStride;
  ASSERT_EQ(chunks.size(), expected_chunks);
  for (size_t c = 0; c < chunks.size(); ++c) {
    const float* first = rows.data() + c * kFrontendChunkStride * kRowFloats;
    ASSERT_EQ(memcmp(first, chunks[c].data(), kArenaXBytes), 0) << "chunk " << c;
  }
}

TEST(FbankTool, BundledRecordingRowsAreTheChunkRows) {
  const std::string wav = std::string(ZELKOR_SOURCE_DIR) + "/examples/audio/sample.wav";
  const std::string out = TempPath("sample.f32");
  const ProgramRun run = RunTool(wav + " " + out);
  ASSERT_EQ(run.exit_code, 0);
  const std::vector<int16_t> samples = WavSamples(wav);
  ASSERT_GT(samples.size(), 100u * kFrame);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], "ok " + std::to_string(samples.size() / kFrame - 1) + " " + wav);
  const std::vector<float> rows = ReadRows(out);
  ExpectRowsMatchChunks(rows, samples);
  // Rows past the last chunk are the front end's too: every row is finite and above the floor.
  for (float v : rows) ASSERT_TRUE(v >= -15.942386f && v < 100.0f) << v;
}

TEST(FbankTool, RawAndWavOfTheSameSamplesGiveTheSameRows) {
  const std::vector<int16_t> samples = SpeechLikeSignal(140 * kFrame + 77, 11);
  WriteRaw(TempPath("signal.raw"), samples);
  WriteWav(TempPath("signal.WAV"), samples);
  ASSERT_EQ(RunTool(TempPath("signal.raw") + " " + TempPath("raw.f32")).exit_code, 0);
  ASSERT_EQ(RunTool(TempPath("signal.WAV") + " " + TempPath("wav.f32")).exit_code, 0);
  const std::vector<float> raw_rows = ReadRows(TempPath("raw.f32"));
  EXPECT_EQ(raw_rows, ReadRows(TempPath("wav.f32")));
  ExpectRowsMatchChunks(raw_rows, samples);
}

// One row per whole frame but the first (the front end is one frame late); a partial frame at the
// end is dropped.
TEST(FbankTool, RowCountFollowsWholeFrames) {
  struct Case {
    size_t samples;
    size_t rows;
  };
  const Case cases[] = {{0, 0}, {159, 0}, {160, 0}, {319, 0}, {320, 1}, {45 * kFrame + 159, 44}, {46 * kFrame, 45}};
  for (const Case& c : cases) {
    const std::vector<int16_t> samples = SpeechLikeSignal(c.samples, 3);
    WriteRaw(TempPath("count.raw"), samples);
    const ProgramRun run = RunTool(TempPath("count.raw") + " " + TempPath("count.f32"));
    ASSERT_EQ(run.exit_code, 0) << c.samples;
    EXPECT_EQ(ReadRows(TempPath("count.f32")).size(), c.rows * kRowFloats) << c.samples;
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], "ok " + std::to_string(c.rows) + " " + TempPath("count.raw"));
  }
}

// A list mixes good inputs with every kind of bad one: each gets its own status line in order, the
// good ones are converted as alone, the bad ones leave no row file, and the exit status says so.
TEST(FbankTool, ListReportsEachBadInputAndConvertsTheRest) {
  const std::vector<int16_t> first = SpeechLikeSignal(60 * kFrame, 5);
  const std::vector<int16_t> second = SpeechLikeSignal(90 * kFrame + 3, 6);
  WriteRaw(TempPath("first.raw"), first);
  WriteWav(TempPath("second.wav"), second);
  WriteBytes(TempPath("odd.raw"), "abc", 3);
  WavLayout low_rate;
  low_rate.rate = 8000;
  WriteWav(TempPath("low_rate.wav"), second, low_rate);
  WavLayout stereo;
  stereo.channels = 2;
  WriteWav(TempPath("stereo.wav"), second, stereo);
  // A data chunk that claims more than the file holds: only the samples present are read.
  WavLayout cut;
  cut.drop_tail_bytes = 1000;
  WriteWav(TempPath("cut.wav"), second, cut);
  const std::vector<int16_t> cut_samples(second.begin(), second.end() - 500);
  WriteBytes(TempPath("garbage.wav"), "RIFF\xff\xff\xff\x7fWAVEjunkjunkjunk", 24);

  struct Entry {
    std::string input;
    bool ok;
  };
  const std::vector<Entry> entries = {
      {"first.raw", true},   {"missing.raw", false}, {"odd.raw", false},     {"low_rate.wav", false},
      {"stereo.wav", false}, {"cut.wav", true},      {"garbage.wav", false}, {"second.wav", true},
  };
  std::string list;
  for (const Entry& e : entries) {
    remove(TempPath(e.input + ".f32").c_str());
    list += TempPath(e.input) + "\t" + TempPath(e.input + ".f32") + "\n";
  }
  list += "\nno tab on this line\n";
  WriteBytes(TempPath("list.txt"), list.data(), list.size());

  const ProgramRun run = RunTool("--list " + TempPath("list.txt"));
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), entries.size() + 1);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& line = run.lines[i];
    const std::string input = TempPath(entries[i].input);
    if (entries[i].ok) {
      EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
    } else {
      EXPECT_EQ(line.rfind("error " + input + ": ", 0), 0u) << line;
      EXPECT_FALSE(std::ifstream(TempPath(entries[i].input + ".f32")).good()) << entries[i].input;
    }
  }
  EXPECT_NE(run.lines.back().find("line 10: expected INPUT<TAB>OUTPUT"), std::string::npos) << run.lines.back();
  ExpectRowsMatchChunks(ReadRows(TempPath("first.raw.f32")), first);
  ExpectRowsMatchChunks(ReadRows(TempPath("second.wav.f32")), second);
  ExpectRowsMatchChunks(ReadRows(TempPath("cut.wav.f32")), cut_samples);
}

TEST(FbankTool, ListOfGoodInputsSucceeds) {
  WriteRaw(TempPath("a.raw"), SpeechLikeSignal(50 * kFrame, 8));
  const std::string list = TempPath("a.raw") + "\t" + TempPath("a.f32") + "\r\n";
  WriteBytes(TempPath("good_list.txt"), list.data(), list.size());
  const ProgramRun run = RunTool("--list " + TempPath("good_list.txt"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], "ok 49 " + TempPath("a.raw"));
}

TEST(FbankTool, UsageErrorsAndUnwritableOutput) {
  EXPECT_EQ(RunTool("").exit_code, 2);
  EXPECT_EQ(RunTool("--list").exit_code, 2);
  EXPECT_EQ(RunTool("a b c").exit_code, 2);
  EXPECT_EQ(RunTool("--list " + TempPath("no_such_list.txt")).exit_code, 1);
  WriteRaw(TempPath("b.raw"), SpeechLikeSignal(10 * kFrame, 9));
  const ProgramRun run = RunTool(TempPath("b.raw") + " /nonexistent_dir/b.f32");
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0].rfind("error " + TempPath("b.raw") + ": cannot create", 0), 0u) << run.lines[0];
}

}  // namespace
