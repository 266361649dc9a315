// The host program on files it must refuse and on a file it must convert.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// googletest builds a new fixture for each test, so every test works in its own temporary
// directory, which TearDown removes with everything in it.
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

  std::string dir_;
};

// WAV numbers are little-endian: 0x1234 is written as 0x34, 0x12. Writing byte by byte keeps this
// independent of the host's order.
void Put16(std::ofstream& f, uint16_t v) { f.put(static_cast<char>(v & 0xff)).put(static_cast<char>(v >> 8)); }
void Put32(std::ofstream& f, uint32_t v) {
  Put16(f, static_cast<uint16_t>(v & 0xffff));
  Put16(f, static_cast<uint16_t>(v >> 16));
}

// A PCM16 WAV file: a tone, at half its level on the second channel.
void WriteWav(const std::string& path, uint32_t rate, uint16_t channels, uint32_t frames) {
  std::ofstream f(path, std::ios::binary);
  const uint32_t data_bytes = frames * channels * 2u;
  f.write("RIFF", 4);
  // The RIFF size leaves out the 8 bytes of its own tag and size field: a 44-byte header counts as
  // 36, plus the samples.
  Put32(f, 36 + data_bytes);
  f.write("WAVEfmt ", 8);
  Put32(f, 16);
  Put16(f, 1);
  Put16(f, channels);
  Put32(f, rate);
  // Bytes per second: 44100 Hz with 2 channels of 2 bytes gives 176400, and the block size below
  // is 4.
  Put32(f, rate * channels * 2u);
  Put16(f, static_cast<uint16_t>(channels * 2));
  Put16(f, 16);
  f.write("data", 4);
  Put32(f, data_bytes);
  for (uint32_t i = 0; i < frames; ++i) {
    const double v = 8000.0 * std::sin(2.0 * M_PI * 440.0 * i / rate);
    // The detour through int16_t keeps the bit pattern of negative samples; converting a negative
    // double straight to an unsigned type is undefined.
    for (uint16_t ch = 0; ch < channels; ++ch) Put16(f, static_cast<uint16_t>(static_cast<int16_t>(ch ? 0.5 * v : v)));
  }
}

TEST_F(ZelkorSpotTest, AMissingFileIsAClearError) {
  const ProgramRun run = Spot("'" + Path("missing.wav") + "'");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("zelkor-spot: cannot open audio file " + Path("missing.wav")), std::string::npos) << run.err;
}

TEST_F(ZelkorSpotTest, ANonAudioFileIsAClearError) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // program starts.
  std::ofstream(Path("notes.wav")) << "these are words, not samples\n";
  const ProgramRun run = Spot("'" + Path("notes.wav") + "'");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("zelkor-spot: cannot open audio file " + Path("notes.wav")), std::string::npos) << run.err;
}

TEST_F(ZelkorSpotTest, AMissingKeywordFileIsAClearError) {
  // The audio is valid, so the failure can only come from the keyword file.
  WriteWav(Path("mono.wav"), 16000, 1, 1600);
  const ProgramRun run = Spot("-k '" + Path("no_keywords.txt") + "' '" + Path("mono.wav") + "'");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("zelkor-spot: cannot read keyword file " + Path("no_keywords.txt")), std::string::npos)
      << run.err;
}

TEST_F(ZelkorSpotTest, BadOptionsShowTheUsage) {
  // No file, two refused threshold values and two files: each must end with code 2, distinct from
  // the 1 used for unusable files.
  for (const char* arguments : {"", "-T 1.5 a.wav", "-T x a.wav", "a.wav b.wav"}) {
    SCOPED_TRACE(arguments);
    const ProgramRun run = Spot(arguments);
    EXPECT_EQ(run.exit_code, 2);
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

}  // namespace
