// Failures inside the runtime travel as exceptions and stop at the C entries, which turn them into a
// non-zero status and the calling thread's last error.
#ifndef ORVEL_ZELKOR_RUNTIME_RUNTIME_ERROR_H
#define ORVEL_ZELKOR_RUNTIME_RUNTIME_ERROR_H

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

namespace zelkor::runtime {

class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The calling thread's last error, kept to its first kLastErrorBytes - 1 bytes.
constexpr size_t kLastErrorBytes = 4096;
void SetLastError(const char* message);
void SetLastError(const std::string& message);
void ClearLastError();
const char* LastError();

// Runs body; any exception becomes the last error and -1. Used by every C entry.
template <typename Body>
int GuardCall(Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
  } catch (const std::exception& e) {
    SetLastError(e.what());
  } catch (...) {
    SetLastError("unknown runtime failure");
  }
  return -1;
}

}  // namespace zelkor::runtime

#endif
