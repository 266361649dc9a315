// The host program on files it must refuse, on files it must convert, on the end of a file, on
// times from the file's start, on several inputs and on long files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Both output streams are kept apart, so a test can require that an error appears on stderr.
// exit_code is -1 if the program did not exit normally, for example when a signal ended it.
struct ProgramRun {
  int exit_code;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, so a run without output and a missing
// capture file look the same here.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The keywords the demo must find in a bundled recording with the shipped keyword file, in order
// (examples/audio/demo_expected.tsv, which the demo and the calibration check too).
std::vector<std::string> ExpectedDemoKeywords(const std::string& recording) {
  std::istringstream rows(ReadFile(std::string(ZELKOR_SOURCE_DIR) + "/examples/audio/demo_expected.tsv"));
  for (std::string line; std::getline(rows, line);) {
    std::istringstream fields(line);
    std::string name, keywords, listed;
    if (line.empty() || line[0] == '#' || !std::getline(fields, name, '\t') || name != recording) continue;
    std::getline(fields, keywords, '\t');
    std::getline(fields, listed);
    if (keywords != "model/keywords.txt") continue;
    std::vector<std::string> out;
    std::istringstream items(listed);
    for (std::string keyword; std::getline(items, keyword, ',');) out.push_back(keyword);
    return out;
  }
  ADD_FAILURE() << recording << " is not in demo_expected.tsv with model/keywords.txt";
  return {};
}

class ZelkorSpotTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zelkor_spot_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const char* name) const { return dir_ + "/" + name; }

  // Runs zelkor-spot with the bundled token table and keyword file unless arguments replace them. In
  // a cross build the shell cannot start a target program itself: the emulator's words come first.
  ProgramRun Spot(const std::string& arguments) const {
    const std::string model = std::string(ZELKOR_SOURCE_DIR) + "/model/";
    // The caller's arguments follow the default -t and -k, so a test can pass a second -k to
    // replace the bundled file. Paths are in single quotes for the shell.
    const std::string command = std::string(ZELKOR_TARGET_RUNNER) + "'" + ZELKOR_SPOT_PROGRAM + "' -t '" + model + "tokens.txt' -k '" +
                                model + "keywords.txt' " + arguments + " >'" + Path("out") + "' 2>'" + Path("err") +
                                "'";
    const int status = std::system(command.c_str());
    ProgramRun run;
    // system returns a wait status, not the exit code, so it has to be decoded first.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(Path("out"));
    run.err = ReadFile(Path("err"));
    return run;
  }

  // Runs zelkor-spot directly (no shell), quietly; its peak resident size in kB, or -1.
  long PeakKilobytes(const std::string& audio) const {
    const std::string model = std::string(ZELKOR_SOURCE_DIR) + "/model/";
    const std::string tokens = model + "tokens.txt", keywords = model + "keywords.txt";
    std::vector<std::string> words = {ZELKOR_SPOT_PROGRAM, "-t", tokens, "-k", keywords, audio};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
  }

  std::string dir_;
};

// WAV numbers are little-endian: 0x1234 is written as 0x34, 0x12. Writing byte by byte keeps this
// independent of the host's order.
void Put16(std::ofstream& f, uint16_t v) { f.put(static_cast<char>(v & 0xff)).put(static_cast<char>(v >> 8)); }
void Put32(std::ofstream& f, uint32_t v) {
  Put16(f, static_cast<uint16_t>(v & 0xffff));
  Put16(f, static_cast<uint16_t>(v >> 16));
}

// A PCM16 WAV file of interleaved samples.
void WriteWavSamples(const std::string& path, uint32_t rate, uint16_t channels, const std::vector<int16_t>& samples) {
  std::ofstream f(path, std::ios::binary);
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2u);
  f.write("RIFF", 4);
  Put32(f, 36 + data_bytes);
  f.write("WAVEfmt ", 8);
  Put32(f, 16);
  Put16(f, 1);
  Put16(f, channels);
  Put32(f, rate);
  Put32(f, rate * channels * 2u);
  Put16(f, static_cast<uint16_t>(channels * 2));
  Put16(f, 16);
  f.write("data", 4);
  Put32(f, data_bytes);
  for (int16_t v : samples) Put16(f, static_cast<uint16_t>(v));
}

// A tone, at half its level on the second channel.
void WriteWav(const std::string& path, uint32_t rate, uint16_t channels, uint32_t frames) {
  std::vector<int16_t> samples;
  for (uint32_t i = 0; i < frames; ++i) {
    const double v = 8000.0 * std::sin(2.0 * M_PI * 440.0 * i / rate);
    for (uint16_t ch = 0; ch < channels; ++ch) samples.push_back(static_cast<int16_t>(ch ? 0.5 * v : v));
  }
  WriteWavSamples(path, rate, channels, samples);
}

// The samples of a 16-bit PCM WAV file (its "data" chunk).
std::vector<int16_t> ReadWavSamples(const std::string& path) {
  const std::string bytes = ReadFile(path);
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return v;
  };
  std::vector<int16_t> samples;
  for (size_t at = 12; at + 8 <= bytes.size(); at += 8 + u32(at + 4) + (u32(at + 4) & 1u)) {
    if (bytes.compare(at, 4, "data") != 0) continue;
    const size_t n = std::min<size_t>(u32(at + 4), bytes.size() - at - 8) / 2;
    for (size_t i = 0; i < n; ++i) {
      const unsigned lo = static_cast<unsigned char>(bytes[at + 8 + 2 * i]);
      const unsigned hi = static_cast<unsigned char>(bytes[at + 9 + 2 * i]);
      samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
    }
    break;
  }
  return samples;
}

struct Detection {
  double begin, end;
  std::string keyword;
};

// The detection lines zelkor-spot printed, after an optional prefix.
std::vector<Detection> Detections(const std::string& out, const std::string& prefix = "") {
  std::vector<Detection> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::istringstream words(line.substr(prefix.size()));
    Detection d;
    std::string s1, dash, s2;
    if (words >> d.begin >> s1 >> dash >> d.end >> s2 && s1 == "s" && dash == "-" && s2 == "s") {
      std::string word;
      while (words >> word && word != "score") d.keyword += (d.keyword.empty() ? "" : " ") + word;
      found.push_back(d);
    }
  }
  return found;
}

std::vector<std::string> Keywords(const std::vector<Detection>& detections) {
  std::vector<std::string> words;
  for (const Detection& d : detections) words.push_back(d.keyword);
  return words;
}

const std::string kSample = std::string(ZELKOR_SOURCE_DIR) + "/examples/audio/sample.wav";

TEST_F(ZelkorSpotTest, AMissingFileIsAClearError) {
  const ProgramRun run = Spot("'" + Path("missing.wav") + "'");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("zelkor-spot: cannot open audio file " + Path("missing.wav")), std::string::npos) << run.err;
}

TEST_F(ZelkorSpotTest, ANonAudioFileIsAClearError) {
  std::ofstream(Path("notes.wav")) << "these are words, not samples\n";
  const ProgramRun run = Spot("'" + Path("notes.wav") + "'");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("zelkor-spot: cannot open audio file " + Path("notes.wav")), std::string::npos) << run.err;
}

TEST_F(ZelkorSpotTest, AMissingKeywordFileIsAClearError) {
  WriteWav(Path("mono.wav"), 16000, 1, 1600);
  const ProgramRun run = Spot("-k '" + Path("no_keywords.txt") + "' '" + Path("mono.wav") + "'");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("zelkor-spot: cannot read keyword file " + Path("no_keywords.txt")), std::string::npos)
      << run.err;
}

TEST_F(ZelkorSpotTest, BadOptionsShowTheUsage) {
  for (const char* arguments : {"", "-T 1.5 a.wav", "-T x a.wav", "- -", "--no-such-option a.wav"}) {
    SCOPED_TRACE(arguments);
    const ProgramRun run = Spot(arguments);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("usage: zelkor-spot"), std::string::npos) << run.err;
  }
}

TEST_F(ZelkorSpotTest, AStereoFileAt44100HzIsMixedAndResampled) {
  WriteWav(Path("stereo.wav"), 44100, 2, 44100);
  const ProgramRun run = Spot("-T 0.3 '" + Path("stereo.wav") + "'");
  const std::string read_line = "stereo.wav: 44100 Hz, 2 channel(s), 1.00 s -> ";
  const size_t at = run.out.find(read_line);
  // Must be fatal, since the pointer arithmetic below would be meaningless with npos.
  ASSERT_NE(at, std::string::npos) << run.out << run.err;
  char* end = nullptr;
  const long samples = std::strtol(run.out.c_str() + at + read_line.size(), &end, 10);
  EXPECT_NEAR(samples, 16000, 2) << "one second at 16 kHz";
  // rfind with position 0 matches only at the start, so this text must follow the number directly.
  EXPECT_EQ(std::string(end).rfind(" samples at 16000 Hz\n", 0), 0u) << run.out;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("zelkor-spot: 100 frames (1.00 s), "), std::string::npos) << run.out;
}

TEST_F(ZelkorSpotTest, TheHelpTellsTheExitCodesAndStandardInput) {
  const ProgramRun run = Spot("--help");
  EXPECT_EQ(run.exit_code, 0);
  for (const char* text : {"Exit status: 0", "1 bad options", "2 a file could not be read", "3 the engine could not",
                           "arecord -f S16_LE -r 16000 -c 1 | zelkor-spot -", "silence", "--raw", "--quiet"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
  }
}

// When the engine cannot be created, the host says which file could not be used and why.
TEST_F(ZelkorSpotTest, AnUnusableModelFileIsNamed) {
  WriteWav(Path("mono.wav"), 16000, 1, 1600);
  std::ofstream(Path("empty.txt")).flush();
  std::ofstream(Path("long.txt")) << "a b c d e f g h i j k l m n o p q @too long\n";
  const std::string tokens = std::string(ZELKOR_SOURCE_DIR) + "/model/tokens.txt";
  struct Case {
    std::string arguments, message;
  } cases[] = {
      {"-k '" + Path("empty.txt") + "'", "zelkor-spot: the keyword file " + Path("empty.txt") + " cannot be used: it is empty"},
      {"-t '" + Path("empty.txt") + "'", "zelkor-spot: the token table " + Path("empty.txt") + " cannot be used: it is empty"},
      {"-k '" + Path("long.txt") + "'", "and the keyword file " + Path("long.txt") + "; when the library's warnings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramRun run = Spot(c.arguments + " '" + Path("mono.wav") + "'");
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// A keyword that ends just before the end of the input is still reported. One threshold below the
// shipped ones: without the speech after it the last keyword's tokens are a little less sure, and
// what is tested here is that the end of the input is searched, not where the thresholds sit.
TEST_F(ZelkorSpotTest, AFileCutJustAfterAKeywordKeepsIt) {
  std::vector<int16_t> samples = ReadWavSamples(kSample);
  ASSERT_GT(samples.size(), 5u * 16000u);
  const ProgramRun whole = Spot("--threshold 0.5 '" + kSample + "'");
  samples.resize(static_cast<size_t>(5.3 * 16000));
  WriteWavSamples(Path("cut.wav"), 16000, 1, samples);
  const ProgramRun cut = Spot("--threshold 0.5 '" + Path("cut.wav") + "'");
  EXPECT_EQ(cut.exit_code, 0) << cut.err;
  const std::vector<std::string> expected = ExpectedDemoKeywords("examples/audio/sample.wav");
  EXPECT_EQ(Keywords(Detections(whole.out)), expected) << whole.out;
  EXPECT_EQ(Keywords(Detections(cut.out)), expected) << cut.out;
  EXPECT_NE(cut.out.find("zelkor-spot: 530 frames (5.30 s), 3 detection(s)"), std::string::npos) << cut.out;
}

// Printed times count from the start of the file, across detections: each detection of the real
// speech lies within the utterance whose transcript holds the keyword (from the recording's listing).
TEST_F(ZelkorSpotTest, TimesCountFromTheStartOfTheFile) {
  const std::string audio = std::string(ZELKOR_SOURCE_DIR) + "/examples/audio/held_out_speech";
  struct Utterance {
    double start, duration;
    std::string text;
  };
  std::vector<Utterance> utterances;
  std::istringstream listing(ReadFile(audio + ".txt"));
  for (std::string line; std::getline(listing, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Utterance u;
    std::string field;
    fields >> u.start >> u.duration;
    for (int i = 0; i < 4 && std::getline(fields, field, '\t');) i += field.empty() ? 0 : 1;
    std::getline(fields, u.text, '\t');
    std::transform(u.text.begin(), u.text.end(), u.text.begin(), [](unsigned char c) { return std::tolower(c); });
    utterances.push_back(u);
  }
  ASSERT_EQ(utterances.size(), 5u);
  const ProgramRun run = Spot("-k '" + audio + ".keywords.txt' '" + audio + ".wav'");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<Detection> found = Detections(run.out);
  ASSERT_GE(found.size(), 2u) << "two or more, so that times after a detection are checked" << run.out;
  for (const Detection& d : found) {
    SCOPED_TRACE(d.keyword);
    const auto holder = std::find_if(utterances.begin(), utterances.end(),
                                     [&](const Utterance& u) { return u.text.find(d.keyword) != std::string::npos; });
    ASSERT_NE(holder, utterances.end());
    EXPECT_LE(holder->start, d.begin);
    EXPECT_LE(d.begin, d.end);
    EXPECT_LE(d.end, holder->start + holder->duration);
  }
}

// --raw prints the record as the library gave it: times from the previous detection, whole seconds.
TEST_F(ZelkorSpotTest, RawRecordsKeepTheLibrarysTimes) {
  const ProgramRun run = Spot("--raw '" + kSample + "'");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("detected 1 begin_time 0 end_time 0 score 9.4940 keyword alexa token_count 6 timestamps 0.00"),
            std::string::npos) << run.out;
  EXPECT_NE(run.out.find("detected 1 begin_time 1 end_time 1 score 25.3255 keyword computer token_count 8 "),
            std::string::npos) << run.out;
  EXPECT_TRUE(Detections(run.out).empty()) << run.out;
}

// Several inputs: each with a fresh stream, lines prefixed by the input's name; "-" reads raw
// samples, which give what the same samples in a WAV file give.
TEST_F(ZelkorSpotTest, SeveralFilesAndStandardInput) {
  const std::vector<int16_t> samples = ReadWavSamples(kSample);
  {
    std::ofstream raw(Path("sample.raw"), std::ios::binary);
    for (int16_t v : samples) Put16(raw, static_cast<uint16_t>(v));
  }
  const ProgramRun alone = Spot("'" + kSample + "'");
  const ProgramRun both = Spot("'" + kSample + "' - < '" + Path("sample.raw") + "'");
  ASSERT_EQ(both.exit_code, 0) << both.err;
  const std::vector<std::string> expected = ExpectedDemoKeywords("examples/audio/sample.wav");
  const std::vector<Detection> first = Detections(both.out, kSample + ": ");
  const std::vector<Detection> second = Detections(both.out, "standard input: ");
  EXPECT_EQ(Keywords(first), expected) << both.out;
  EXPECT_EQ(Keywords(second), expected) << both.out;
  const std::vector<Detection> reference = Detections(alone.out);
  ASSERT_EQ(reference.size(), second.size());
  for (size_t i = 0; i < reference.size(); ++i) {
    EXPECT_EQ(first[i].begin, reference[i].begin);
    EXPECT_EQ(second[i].begin, reference[i].begin);
    EXPECT_EQ(second[i].end, reference[i].end);
  }
  EXPECT_NE(both.out.find("zelkor-spot: standard input: 705 frames (7.05 s), 3 detection(s)"), std::string::npos)
      << both.out;
}

// Memory does not grow with the length of a file: 2 minutes of quiet noise at 44.1 kHz in stereo
// (mixed and resampled as it streams) peak within 2 MB of 10 seconds. Reading whole files, as
// before, grew by about 10 bytes a sample (19 MB here). Not in instrumented or emulated builds,
// whose allocator and emulator keep memory of their own.
TEST_F(ZelkorSpotTest, PeakMemoryDoesNotGrowWithTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory";
#endif
  if (std::string(ZELKOR_TARGET_RUNNER).size() > 0) GTEST_SKIP() << "the emulator's memory is counted too";
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 30.0);
  auto write_noise = [&](const char* name, double seconds) {
    std::vector<int16_t> samples(static_cast<size_t>(seconds * 44100) * 2);
    for (int16_t& v : samples) v = static_cast<int16_t>(std::lround(noise(random)));
    WriteWavSamples(Path(name), 44100, 2, samples);
  };
  write_noise("short.wav", 10);
  write_noise("long.wav", 120);
  const long short_kb = PeakKilobytes(Path("short.wav"));
  const long long_kb = PeakKilobytes(Path("long.wav"));
  ASSERT_GT(short_kb, 0) << ReadFile(Path("err"));
  ASSERT_GT(long_kb, 0) << ReadFile(Path("err"));
  EXPECT_LE(long_kb, short_kb + 2048) << "peak kB: 10 s " << short_kb << ", 120 s " << long_kb;
  std::printf("peak resident size: 10 s %ld kB, 120 s %ld kB\n", short_kb, long_kb);
  EXPECT_EQ(ReadFile(Path("err")).find('\r'), std::string::npos) << "no progress line off a terminal";
}

}  // namespace
