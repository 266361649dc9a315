#include "ops/cast.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ops/ops_status.h"

namespace {

using BoolByte = std::uint8_t;

// The element types in the order of kTypeNames.
using Elements = std::tuple<std::int64_t, float, BoolByte, std::int32_t, std::int8_t>;
constexpr const char* kTypeNames[] = {"int64", "float32", "bool", "int32", "int8"};
constexpr std::size_t kTypeCount = std::tuple_size_v<Elements>;
static_assert(sizeof kTypeNames / sizeof kTypeNames[0] == kTypeCount);

// float32 to an integer type: toward zero, saturated at the type's range, NaN to 0.
template <typename To>
To truncate_saturated(float v) {
  if (std::isnan(v)) {
    return 0;
  }
  if constexpr (sizeof(To) == 1) {
    if (v > 127.0f) return std::numeric_limits<To>::max();
    if (v < -128.0f) return std::numeric_limits<To>::min();
  } else {
    // 2^digits is exact in float32: at or above it the value is past the range; -2^digits is
    // the type's minimum.
    const float limit = std::ldexp(1.0f, std::numeric_limits<To>::digits);
    if (v >= limit) return std::numeric_limits<To>::max();
    if (v <= -limit) return std::numeric_limits<To>::min();
  }
  return static_cast<To>(v);
}

template <typename To, typename From>
To saturated(From v) {
  if (v > std::numeric_limits<To>::max()) return std::numeric_limits<To>::max();
  if (v < std::numeric_limits<To>::min()) return std::numeric_limits<To>::min();
  return static_cast<To>(v);
}

template <typename From, typename To>
To convert_value(From v) {
  if constexpr (std::is_same_v<To, BoolByte>) {
    return v != 0 ? 1 : 0;
  } else if constexpr (std::is_same_v<From, BoolByte>) {
    if constexpr (std::is_same_v<To, float>) {
      return v != 0 ? 1.0f : 0.0f;
    } else if constexpr (std::is_same_v<To, std::int8_t>) {
      std::int8_t copied;  // the byte itself
      std::memcpy(&copied, &v, 1);
      return copied;
    } else {
      return static_cast<To>(v);
    }
  } else if constexpr (std::is_same_v<From, float>) {
    return truncate_saturated<To>(v);
  } else if constexpr (std::is_same_v<To, float>) {
    return static_cast<float>(v);  // round to nearest, ties to even
  } else if constexpr (sizeof(To) >= sizeof(From)) {
    return static_cast<To>(v);  // sign-extended
  } else if constexpr (std::is_same_v<To, std::int32_t>) {
    return static_cast<To>(static_cast<std::uint32_t>(v));  // low 32 bits
  } else {
    return saturated<To>(v);
  }
}

using Converter = void (*)(const void* in, void* out, std::size_t count);

template <typename From, typename To>
void convert_all(const void* in, void* out, std::size_t count) {
  if constexpr (std::is_same_v<From, To>) {
    std::memmove(out, in, count * sizeof(From));
  } else {
    const auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < count; ++i) {
      From v;
      std::memcpy(&v, src + i * sizeof(From), sizeof v);
      const To t = convert_value<From, To>(v);
      std::memcpy(dst + i * sizeof(To), &t, sizeof t);
    }
  }
}

template <std::size_t From, std::size_t... To>
constexpr std::array<Converter, kTypeCount> converters_from(std::index_sequence<To...>) {
  return {
      &convert_all<std::tuple_element_t<From, Elements>, std::tuple_element_t<To, Elements>>...};
}

template <std::size_t... From>
constexpr std::array<std::array<Converter, kTypeCount>, kTypeCount> converter_table(
    std::index_sequence<From...>) {
  return {converters_from<From>(std::make_index_sequence<kTypeCount>{})...};
}

constexpr auto kConverters = converter_table(std::make_index_sequence<kTypeCount>{});

// Index of an exactly matching type name, or kTypeCount.
std::size_t type_index(const char* name) {
  for (std::size_t t = 0; t < kTypeCount; ++t) {
    if (std::strcmp(name, kTypeNames[t]) == 0) {
      return t;
    }
  }
  return kTypeCount;
}

}  // namespace

std::int64_t Cast(const void* input, std::int32_t len, void* output, const char* from_type,
                  const char* to_type) {
  static constexpr char kName[] = "Cast";
  if (!op_check_ptr(input, kName, 1504) || !op_check_ptr(output, kName, 1505) ||
      !op_check_ptr(from_type, kName, 1506) || !op_check_ptr(to_type, kName, 1507)) {
    return kOpInvalidArgument;
  }
  if (len < 1) {
    std::fprintf(stderr, "Cast error: invalid length %d (must > 0)\n", len);
    return kOpInvalidArgument;
  }
  const std::size_t from = type_index(from_type);
  if (from == kTypeCount) {
    std::fprintf(stderr, "Cast error: unsupported from type %s\n", from_type);
    return kOpInvalidArgument;
  }
  const std::size_t to = type_index(to_type);
  if (to == kTypeCount) {
    std::fprintf(stderr, "Cast error: unsupported to type %s (from %s)\n", to_type,
                 kTypeNames[from]);
    return kOpInvalidArgument;
  }
  kConverters[from][to](input, output, static_cast<std::size_t>(len));
  return kOpOk;
}

void Cast_int8_to_float32(const std::int8_t* input, std::int64_t count, float* output) {
  if (input == nullptr || output == nullptr) {
    return;
  }
  const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(count));
  for (std::int32_t i = 0; i < n; ++i) {
    output[i] = static_cast<float>(input[i]);
  }
}
