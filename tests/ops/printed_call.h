#pragma once
// An operator call seen from outside: its status and exactly what it printed on each stream.
#include <cstdint>
#include <ostream>
#include <string>

#include "captured_output.h"

struct Printed {
  std::int64_t status;
  std::string out;
  std::string err;

  bool operator==(const Printed& o) const {
    return status == o.status && out == o.out && err == o.err;
  }
  friend void PrintTo(const Printed& p, std::ostream* os) {
    *os << "status " << p.status << ", stdout \"" << p.out << "\", stderr \"" << p.err << "\"";
  }
};

// Runs a call that returns a status, with both streams captured.
template <typename Call>
Printed run_printed(Call&& call) {
  std::int64_t status = 0;
  const CapturedOutput captured = capture_output([&] { status = call(); });
  return Printed{status, captured.out, captured.err};
}

// Whether every value still holds the sentinel fill.
template <typename Container>
bool untouched(const Container& values) {
  for (float v : values) {
    if (!same_bits(v, sentinel())) return false;
  }
  return true;
}
