/*
 * Applies a float rectifier, a clamp and a threshold test to plain arrays. All three go through
 * one wrapper that settles pointers and count, then hands the loop a positive size_t count.
 */
#include "ops/plain_maps.h"

#include <cstddef>

#include "ops/op_lanes.h"
#include "ops/ops_status.h"

namespace {

// The output pointer's check number follows the input's. refused: an argument other than the
// count rules the call out, after the pointers have been tested. fill(in, out, count) writes.
template <typename In, typename Out, typename Count, typename Fill>
std::int64_t map_elements(const char* name, int in_check, const In* in, Out* out, Count count,
                          bool refused, Fill fill) {
  if (!op_check_ptr(in, name, in_check) || !op_check_ptr(out, name, in_check + 1)) {
    return kOpInvalidArgument;
  }
  // Tested while the count is still signed, since a negative one would become huge in the cast
  // below.
  if (count <= 0 || refused) {
    return kOpInvalidArgument;
  }
  fill(in, out, static_cast<std::size_t>(count));
  return kOpOk;
}

// Sixteen comparisons narrow to one 16-byte store.
constexpr int kComparedAtOnce = 16;

}  // namespace

std::int64_t Relu(const float* in, float* out, std::int32_t count) {
  return map_elements("Relu", 2092, in, out, count, false,
                      [](const float* x, float* y, std::size_t n) {
                        // The generic lambda is instantiated for both a four-lane vector and a
                        // single float: on the vector path 10 values take two steps of four and
                        // two single ones.
                        map_floats(n, y, [](auto v) { return rectified(v); }, x);
                      });
}

std::int64_t Clip(const std::int64_t* in, std::int64_t count, std::int64_t min, std::int64_t max,
                  std::int64_t* out) {
  return map_elements("Clip", 1307, in, out, count, min > max,
                      [min, max](const std::int64_t* x, std::int64_t* y, std::size_t n) {
                        for (std::size_t i = 0; i < n; ++i) {
                          // With limits 0 and 5, -3 becomes 0, 9 becomes 5 and 4 passes through.
                          y[i] = x[i] < min ? min : (x[i] > max ? max : x[i]);
                        }
                      });
}

std::int64_t GreatOrEqual(const std::int64_t* in, std::int32_t count, std::int64_t threshold,
                          std::uint8_t* out) {
  return map_elements(
      "GreatOrEqual", 1332, in, out, count, false,
      [threshold](const std::int64_t* x, std::uint8_t* y, std::size_t n) {
        // On the vector path 35 values are handled as blocks at 0 and 16, then 32 to 34 singly.
        in_steps_of<kComparedAtOnce>(n, [&](std::size_t i, auto width) {
          constexpr int N = decltype(width)::value;
          // The comparison leaves 0 or 1 in each 64-bit lane, so narrowing to a byte loses
          // nothing.
          store_lanes<N>(y + i, convert_lanes<std::uint8_t, N, std::int64_t>(
                                    at_least<N>(load_lanes<N>(x + i), threshold)));
        });
      });
}

