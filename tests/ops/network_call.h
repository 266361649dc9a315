#pragma once
// The sixteen arguments of a prediction network call; both networks take the same ones.
#include <cstdint>

#include "ops/prediction_network.h"

using NetworkFn = decltype(&decoder_merge_layers);

struct NetworkCall {
  const std::int64_t* ids;
  const char* type;
  int n, ctx, rows, positions, e;
  const float* table;
  int v, row_len;
  const float* conv;
  const float* proj;
  const float* bias;
  float* out;
  int out_rows, out_cols;
};

inline std::int64_t run_network(NetworkFn fn, const NetworkCall& c) {
  return fn(c.ids, c.type, c.n, c.ctx, c.rows, c.positions, c.e, c.table, c.v, c.row_len, c.conv,
            c.proj, c.bias, c.out, c.out_rows, c.out_cols);
}
