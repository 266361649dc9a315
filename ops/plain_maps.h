#pragma once
// Element maps over plain arrays given by an element count (no shape record). A count of 0 or
// less is refused with -1001 and no message.
#include <cstdint>

// out[i] = in[i] when it is greater than 0, else +0 (NaN and -0 included).
std::int64_t Relu(const float* in, float* out, std::int32_t count);

// out[i] = in[i] limited to [min, max]; min above max is refused (-1001).
std::int64_t Clip(const std::int64_t* in, std::int64_t count, std::int64_t min, std::int64_t max,
                  std::int64_t* out);

// out[i] = 1 when in[i] >= threshold (signed), else 0.
std::int64_t GreatOrEqual(const std::int64_t* in, std::int32_t count, std::int64_t threshold,
                          std::uint8_t* out);
