// The shared library exports exactly its eight functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Every defined symbol of the library's dynamic symbol table.
std::set<std::string> DynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  // The toolchain's nm: the building machine's may not read the target's format.
  const std::string command = std::string("'") + ZELKOR_NM_PROGRAM + "' -D --defined-only '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return names;
}

TEST(SharedLibrary, ExportsExactlyTheEightFunctions) {
  const std::set<std::string> expected = {
      "orvel_zelkor_create",        "orvel_zelkor_destroy",   "orvel_zelkor_process",
      "orvel_zelkor_reset",         "orvel_zelkor_set_threshold", "orvel_zelkor_callbacks",
      "orvel_zelkor_get_version",   "orvel_zelkor_get_build_info",
  };
  EXPECT_EQ(DynamicSymbols(ZELKOR_SHARED_LIBRARY), expected);
}

}  // namespace
