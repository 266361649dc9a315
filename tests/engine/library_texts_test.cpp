// The version string and the build-information text.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/build_info.h"
#include "engine/library_texts.h"
#include "include/orvel_zelkor.h"

namespace {

constexpr int kValueColumn = 25;
// The fixed part adds up from the layout: eight lines of 24 padded label characters and a newline
// make 200, the empty first and last lines add 2, and the spaces that join name and version in the
// compiler and system lines add 2 more, giving 204.
constexpr size_t kBuildInfoFixedLength = 204;

// The return converts the local array to a std::string, which copies up to the terminating NUL, so
// nothing refers to the array after the call. EXPECT is used because ASSERT needs a function
// returning void.
std::string Version() {
  char text[ORVEL_ZELKOR_TEXT_MAX];
  EXPECT_EQ(orvel_zelkor_get_version(text), 0);
  return text;
}

std::string BuildInfo() {
  char text[ORVEL_ZELKOR_TEXT_MAX];
  EXPECT_EQ(orvel_zelkor_get_build_info(text), 0);
  return text;
}

// Whether text has the shape: '9' stands for a digit, 'x' for a lower-case hex digit, '+' for a
// sign; every other character stands for itself.
bool HasShape(const std::string& text, const std::string& shape) {
  // Equal lengths are needed before the loop, since shape is indexed with the position in text.
  // This also refuses a mere prefix of a valid text.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = shape[i] == '9'   ? (c >= '0' && c <= '9')
                    : shape[i] == 'x' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                    : shape[i] == '+' ? (c == '+' || c == '-')
                                      : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The compiler's date form: "Mmm dd yyyy", the day right-aligned.
bool IsCompilerDate(const std::string& date) {
  // The names stand in one run, so a month is valid only if it is found at a multiple of three.
  // "Feb" is found at 3 and passes; "anF" is found at 1 and fails the remainder test.
  const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The length check must come first: the lines below read characters 3 to 5 and take the rest
  // from 6.
  if (date.size() != 11) return false;
  const size_t month = months.find(date.substr(0, 3));
  // For "Jan  5 2027" character 4 is the padding space and character 5 the digit; a two-digit day
  // has 1 to 3 in character 4.
  const bool day = (date[4] == ' ' || (date[4] >= '1' && date[4] <= '3')) && date[5] >= '0' && date[5] <= '9';
  return month != std::string::npos && month % 3 == 0 && date[3] == ' ' && day && HasShape(date.substr(6), " 9999");
}

// getline drops each newline and returns no extra line after the last one, so "\na\n\n" gives "",
// "a" and "". An empty closing line in the text therefore counts as one element.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

struct BuildLine {
  const char* label;
  std::string value;
};

// The eight value lines as the text must give them.
std::vector<BuildLine> ExpectedBuildLines() {
  // The order matters, because the lines of the text are compared with these entries by index.
  return {
      {"Build Type:", ZELKOR_BUILD_TYPE},
      {"Build Timestamp:", ZELKOR_BUILD_TIMESTAMP},
      {"Compiler:", std::string(ZELKOR_BUILD_COMPILER) + " " + ZELKOR_BUILD_COMPILER_VERSION},
      {"System:", std::string(ZELKOR_BUILD_SYSTEM) + " " + ZELKOR_BUILD_SYSTEM_VERSION},
      {"Processor:", ZELKOR_BUILD_PROCESSOR},
      {"Branch:", ZELKOR_BUILD_BRANCH},
      {"Commit:", ZELKOR_BUILD_COMMIT},
      {"Date:", ZELKOR_BUILD_COMMIT_DATE},
  };
}

TEST(VersionText, FollowsItsPattern) {
  const std::string prefix = "Tamsobrin1.0_0.0.0.1_Linux_";
  const std::string suffix = "_LSA0-WNR0-RNN0-VAD0-AGC0_MF1_0.6DS_0.0dB_16\n";
  const std::string version = Version();
  // Fatal on purpose: with a shorter text the substr calls below could start past its end and
  // throw. The 11 is the width of the compiler's date.
  ASSERT_EQ(version.size(), prefix.size() + 11 + suffix.size()) << version;
  EXPECT_EQ(version.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(IsCompilerDate(version.substr(prefix.size(), 11))) << version;
  EXPECT_EQ(version.substr(prefix.size() + 11), suffix);
}

// Tests the helpers themselves, so that the other tests cannot pass through a check that accepts
// too much.
TEST(VersionText, ShapesAreCheckedStrictly) {
  EXPECT_TRUE(IsCompilerDate("Dec 22 2026"));
  EXPECT_TRUE(IsCompilerDate("Jan  5 2027"));
  EXPECT_FALSE(IsCompilerDate("Dez 22 2026"));
  EXPECT_FALSE(IsCompilerDate("Dec 22 26"));
  EXPECT_FALSE(IsCompilerDate("anF 22 2026"));
  EXPECT_TRUE(HasShape("2026-12-21 23:58:56 -0130", "9999-99-99 99:99:99 +9999"));
  EXPECT_FALSE(HasShape("2026-12-21 23:58:5", "9999-99-99 99:99:99"));
  EXPECT_FALSE(HasShape("4CB6FEC", "xxxxxxx"));
}

// Ties the whole length to the values: one character of padding too many or a missing newline
// shifts the total, even if each line still looks right.
TEST(BuildInfoText, Is204CharactersPlusItsValues) {
  const char* values[] = {ZELKOR_BUILD_TYPE,   ZELKOR_BUILD_TIMESTAMP,      ZELKOR_BUILD_COMPILER,
                          ZELKOR_BUILD_COMPILER_VERSION, ZELKOR_BUILD_SYSTEM, ZELKOR_BUILD_SYSTEM_VERSION,
                          ZELKOR_BUILD_PROCESSOR, ZELKOR_BUILD_BRANCH, ZELKOR_BUILD_COMMIT,
                          ZELKOR_BUILD_COMMIT_DATE};
  size_t values_length = 0;
  for (const char* v : values) {
    values_length += std::strlen(v);
    EXPECT_LE(std::strlen(v), static_cast<size_t>(ZELKOR_BUILD_VALUE_MAX)) << v;
  }
  EXPECT_EQ(BuildInfo().size(), kBuildInfoFixedLength + values_length);
}

TEST(BuildInfoText, EveryValueStartsInColumn25) {
  const std::string text = BuildInfo();
  // Without two characters, text.size() - 2 below would wrap around to a huge position.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.front(), '\n') << "begins with an empty line";
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << "ends with an empty line";
  const std::vector<std::string> lines = Lines(text);
  const std::vector<BuildLine> expected = ExpectedBuildLines();
  ASSERT_EQ(lines.size(), expected.size() + 2);
  EXPECT_EQ(lines.front(), "");
  EXPECT_EQ(lines.back(), "");
  // The text's first line is empty, so expected entry i stands in line i + 1.
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string& line = lines[i + 1];
    SCOPED_TRACE(line);
    std::string label = expected[i].label;
    // Pads the label to 24 characters, so that the value begins in column 25 counted from one:
    // "Branch:" has 7 characters and gets 17 spaces.
    label.resize(kValueColumn - 1, ' ');
    EXPECT_EQ(line.substr(0, kValueColumn - 1), label);
    EXPECT_EQ(line.substr(kValueColumn - 1), expected[i].value);
  }
}

TEST(BuildInfoText, ValuesComeFromTheBuild) {
  const std::string commit_date = ZELKOR_BUILD_COMMIT_DATE;
  const std::string commit = ZELKOR_BUILD_COMMIT;
  EXPECT_TRUE(HasShape(ZELKOR_BUILD_TIMESTAMP, "9999-99-99 99:99:99")) << ZELKOR_BUILD_TIMESTAMP;
  EXPECT_TRUE(commit_date == "unknown" || HasShape(commit_date, "9999-99-99 99:99:99 +9999")) << commit_date;
  EXPECT_TRUE(commit == "unknown" || HasShape(commit, "xxxxxxx")) << commit;
  EXPECT_STRNE(ZELKOR_BUILD_TYPE, "");
  EXPECT_STREQ(ZELKOR_BUILD_SYSTEM, "Linux");
  EXPECT_STRNE(ZELKOR_BUILD_COMPILER, "");
  EXPECT_STRNE(ZELKOR_BUILD_PROCESSOR, "");
  EXPECT_STRNE(ZELKOR_BUILD_BRANCH, "");
}

TEST(LibraryTexts, NeverWriteBeyondTheirMaximum) {
  using Format = int32_t (*)(char*, size_t);
  for (Format format : {FormatVersionText, FormatBuildInfoText}) {
    // The buffer is twice as long as the size passed to the formatter, so a write past the maximum
    // still lands in owned memory and shows up as a changed 'Z'.
    std::vector<char> buffer(2 * ORVEL_ZELKOR_TEXT_MAX, 'Z');
    const int32_t length = format(buffer.data(), ORVEL_ZELKOR_TEXT_MAX);
    EXPECT_LT(length, ORVEL_ZELKOR_TEXT_MAX);
    EXPECT_EQ(std::strlen(buffer.data()), static_cast<size_t>(length));
    // Checking starts right after the terminating NUL, so the unused bytes below the maximum must
    // stay untouched as well.
    for (size_t i = static_cast<size_t>(length) + 1; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 'Z') << i;

    char small[8];
    EXPECT_EQ(format(small, sizeof(small)), length) << "a cut text reports its whole length";
    // A cut text is still terminated: 8 bytes hold 7 characters and the NUL.
    EXPECT_EQ(std::strlen(small), sizeof(small) - 1);
  }
}

}  // namespace
