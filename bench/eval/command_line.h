// The evaluation programs' command lines: options, then (or among them) the audio files.
#ifndef ORVEL_ZELKOR_BENCH_EVAL_COMMAND_LINE_H
#define ORVEL_ZELKOR_BENCH_EVAL_COMMAND_LINE_H

#include <cstdio>
#include <string>
#include <vector>

// option(name, value) handles one option, value being the next word or NULL: it returns 1 when it
// took the value, 0 for a flag, -1 for an unknown option or a bad value. Returns -1 when the program
// goes on with at least one file, else its exit code: 0 after --help, 2 for a bad command line.
template <typename Option>
int ParseCommandLine(int argc, char** argv, const char* usage, Option option, std::vector<const char*>* files) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (arg.empty() || arg[0] != '-') {
      files->push_back(argv[i]);
      continue;
    }
    const int taken = option(arg, i + 1 < argc ? argv[i + 1] : nullptr);
    if (taken < 0) {
      std::fputs(usage, stderr);
      return 2;
    }
    i += taken;
  }
  if (files->empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  return -1;
}

#endif
