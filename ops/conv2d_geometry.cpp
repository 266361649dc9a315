/*
 * Turns the extents of a grouped convolution into element counts, and refuses extents whose counts
 * cannot serve as offsets. Both entry points fill a struct the caller owns; the second wraps the
 * first and only adds the message. The counts are usable only after a true return, since a refusal
 * can leave some fields set and others not.
 */
#include "ops/conv2d_geometry.h"

#include <cstdio>
#include <initializer_list>
#include <limits>

#include "ops/tensor_shape.h"

namespace {

bool product(std::initializer_list<std::int64_t> values, std::size_t* out) {
  return tensor_element_count(values.begin(), static_cast<int>(values.size()), out);
}

}  // namespace

bool conv2d_sizes(const Conv2dGeometry& g, Conv2dSizes* s) {
  const std::int64_t extents[] = {g.n,  g.groups, g.c_out_pg, g.h_out, g.w_out, g.c_in_pg,
                                  g.kh, g.kw,     g.h_in,     g.w_in,  g.c_in,  g.c_out};
  for (std::int64_t e : extents) {
    if (e < 0) {
      return false;
    }
  }
  // Group offsets step by the per-group counts while batch offsets step by C_in and C_out, so the
  // two must agree: groups 2 with 3 input channels each needs C_in 6.
  if (g.c_in != g.groups * g.c_in_pg || g.c_out != g.groups * g.c_out_pg) {
    return false;
  }
  // These three are computed only to prove that they fit; the caller never sees them.
  std::size_t whole_in = 0;
  std::size_t whole_out = 0;
  std::size_t whole_weight = 0;
  constexpr std::size_t kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  return product({g.c_in_pg, g.kh, g.kw}, &s->taps) && s->taps <= kIntMax &&
         product({g.h_out, g.w_out}, &s->positions) && s->positions <= kIntMax &&
         product({g.h_in, g.w_in}, &s->plane) &&
         product({g.c_in_pg, g.h_in, g.w_in}, &s->in_group) &&
         product({g.c_in, g.h_in, g.w_in}, &s->in_batch) &&
         product({g.c_out, g.h_out, g.w_out}, &s->out_batch) &&
         product({g.n, g.c_in, g.h_in, g.w_in}, &whole_in) &&
         product({g.n, g.c_out, g.h_out, g.w_out}, &whole_out) &&
         product({g.c_out, g.c_in_pg, g.kh, g.kw}, &whole_weight);
}

bool conv2d_checked_sizes(const char* prefix, const Conv2dGeometry& g, Conv2dSizes* sizes) {
  if (conv2d_sizes(g, sizes)) {
    return true;
  }
  std::fprintf(stderr,
               "%s error: invalid channels or extents (C_in=%d, C_out=%d, groups=%d, "
               "C_in_per_group=%d, C_out_per_group=%d)\n",
               prefix, static_cast<int>(g.c_in), static_cast<int>(g.c_out),
               static_cast<int>(g.groups), static_cast<int>(g.c_in_pg),
               static_cast<int>(g.c_out_pg));
  return false;
}
