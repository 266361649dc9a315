#include "ops/plain_maps.h"

#include "ops/ops_status.h"

namespace {

// The output pointer's check number follows the input's. refused: an argument other than the
// count rules the call out, after the pointers have been tested.
template <typename In, typename Out, typename Count, typename Map>
std::int64_t map_elements(const char* name, int in_check, const In* in, Out* out, Count count,
                          bool refused, Map map) {
  if (!op_check_ptr(in, name, in_check) || !op_check_ptr(out, name, in_check + 1)) {
    return kOpInvalidArgument;
  }
  if (count <= 0 || refused) {
    return kOpInvalidArgument;
  }
  for (Count i = 0; i < count; ++i) {
    out[i] = map(in[i]);
  }
  return kOpOk;
}

}  // namespace

std::int64_t Relu(const float* in, float* out, std::int32_t count) {
  return map_elements("Relu", 2092, in, out, count, false,
                      [](float v) { return v > 0.0f ? v : 0.0f; });
}

std::int64_t Clip(const std::int64_t* in, std::int64_t count, std::int64_t min, std::int64_t max,
                  std::int64_t* out) {
  return map_elements("Clip", 1307, in, out, count, min > max,
                      [min, max](std::int64_t v) { return v < min ? min : (v > max ? max : v); });
}

std::int64_t GreatOrEqual(const std::int64_t* in, std::int32_t count, std::int64_t threshold,
                          std::uint8_t* out) {
  return map_elements("GreatOrEqual", 1332, in, out, count, false, [threshold](std::int64_t v) {
    return static_cast<std::uint8_t>(v >= threshold ? 1 : 0);
  });
}
