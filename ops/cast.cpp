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

#include "ops/op_lanes.h"
#include "ops/ops_status.h"

namespace {

using BoolByte = std::uint8_t;

// The element types in the order of kTypeNames.
using Elements = std::tuple<std::int64_t, float, BoolByte, std::int32_t, std::int8_t>;
constexpr const char* kTypeNames[] = {"int64", "float32", "bool", "int32", "int8"};
constexpr std::size_t kTypeCount = std::tuple_size_v<Elements>;
// Catches a type added to one list only. Two swapped names would still compile and select the
// wrong conversion.
static_assert(sizeof kTypeNames / sizeof kTypeNames[0] == kTypeCount);

// Each conversion is written over N elements of From side by side (N = 1: one value); each lane
// gets what the conversion of its one element gives.

// float32 to an integer type: toward zero, saturated at the type's range, NaN to 0. Lanes past
// the range or NaN are converted from 0 and then replaced, so no conversion leaves the range.
template <typename To, int N>
Lanes<To, N> truncate_saturated(Lanes<float, N> v) {
  const Lanes<To, N> top = splat_lanes<N>(std::numeric_limits<To>::max());
  const Lanes<To, N> bottom = splat_lanes<N>(std::numeric_limits<To>::min());
  const Lanes<float, N> none = splat_lanes<N>(0.0f);
  if constexpr (sizeof(To) == 1) {
    const auto above = v > 127.0f;
    const auto below = v < -128.0f;
    const Lanes<float, N> inside = select_lanes(above | below | (v != v), none, v);
    const Lanes<To, N> t =
        convert_lanes<To, N, std::int32_t>(convert_lanes<std::int32_t, N, float>(inside));
    return select_lanes(above, top, select_lanes(below, bottom, t));
  } else {
    // 2^digits is exact in float32: at or above it the value is past the range; -2^digits is
    // the type's minimum.
    const float limit = std::ldexp(1.0f, std::numeric_limits<To>::digits);
    const auto above = v >= limit;
    const auto below = v <= -limit;
    const Lanes<float, N> inside = select_lanes(above | below | (v != v), none, v);
    const Lanes<To, N> t = convert_lanes<To, N, float>(inside);
    return select_lanes(above, top, select_lanes(below, bottom, t));
  }
}

template <typename To, int N, typename From>
Lanes<To, N> saturated(Lanes<From, N> v) {
  const Lanes<From, N> top = splat_lanes<N>(static_cast<From>(std::numeric_limits<To>::max()));
  const Lanes<From, N> bottom = splat_lanes<N>(static_cast<From>(std::numeric_limits<To>::min()));
  return convert_lanes<To, N, From>(select_lanes(v > top, top, select_lanes(v < bottom, bottom, v)));
}

template <typename From, typename To, int N>
Lanes<To, N> convert_value(Lanes<From, N> v) {
  const Lanes<From, N> zero = splat_lanes<N>(From{0});
  if constexpr (std::is_same_v<To, BoolByte>) {
    return select_lanes(v != zero, splat_lanes<N>(BoolByte{1}), splat_lanes<N>(BoolByte{0}));
  } else if constexpr (std::is_same_v<From, BoolByte>) {
    if constexpr (std::is_same_v<To, float>) {
      return select_lanes(v != zero, splat_lanes<N>(1.0f), splat_lanes<N>(0.0f));
    } else if constexpr (std::is_same_v<To, std::int8_t>) {
      Lanes<std::int8_t, N> copied;  // the byte itself
      std::memcpy(&copied, &v, sizeof copied);
      return copied;
    } else {
      return convert_lanes<To, N, From>(v);
    }
  } else if constexpr (std::is_same_v<From, float>) {
    return truncate_saturated<To, N>(v);
  } else if constexpr (std::is_same_v<To, float>) {
    return convert_lanes<float, N, From>(v);  // round to nearest, ties to even
  } else if constexpr (sizeof(To) >= sizeof(From)) {
    return convert_lanes<To, N, From>(v);  // sign-extended
  } else if constexpr (std::is_same_v<To, std::int32_t>) {
    // the low 32 bits
    return convert_lanes<To, N, std::uint32_t>(convert_lanes<std::uint32_t, N, From>(v));
  } else {
    return saturated<To, N, From>(v);
  }
}

using Converter = void (*)(const void* in, void* out, std::size_t count);

// Sixteen at a time between the two byte types (one 16-byte vector), else four.
template <typename From, typename To>
constexpr int kConvertedAtOnce = sizeof(From) == 1 && sizeof(To) == 1 ? 16 : 4;

template <typename From, typename To>
void convert_all(const void* in, void* out, std::size_t count) {
  if constexpr (std::is_same_v<From, To>) {
    std::memmove(out, in, count * sizeof(From));
  } else {
    const auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    in_steps_of<kConvertedAtOnce<From, To>>(count, [&](std::size_t i, auto width) {
      constexpr int N = decltype(width)::value;
      Lanes<From, N> v;
      std::memcpy(&v, src + i * sizeof(From), sizeof v);
      const Lanes<To, N> t = convert_value<From, To, N>(v);
      std::memcpy(dst + i * sizeof(To), &t, sizeof t);
    });
  }
}

// Builds one row of the table: the source type is fixed and the entry at t converts to type t.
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
  if (n > 0) {
    convert_all<std::int8_t, float>(input, output, static_cast<std::size_t>(n));
  }
}
