/*
 * Checks that Gather copies table rows in the order of the index list, for one- and
 * two-dimensional tables and for float and 32-bit integer values. Float table entry i holds i +
 * 0.5, so a copied value tells its position. The failure table separates shape errors, found
 * before anything is copied, from bad indices, which stop the call after the rows ahead of them
 * are written. The last test covers null pointers.
 */
#include "ops/gather.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ops/ops_status.h"
#include "printed_call.h"

namespace {

std::vector<float> table_values(int count) {
  std::vector<float> t(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) t[i] = static_cast<float>(i) + 0.5f;
  return t;
}

TEST(Gather, RowsOfATwoDimensionalTable) {
  const std::vector<float> table = table_values(15);
  const TensorShape ts{{5, 3, 0, 0}, 2};
  // Row 4 of the 5 x 3 table starts at element 4 * 3 = 12, hence 12.5. Row 0 comes second because
  // the output follows the indices, not the table.
  const std::int64_t indices[2] = {4, 0};
  const TensorShape is{{1, 2, 0, 0}, 2};
  // The seventh element lies past the two rows of 3 and must keep the sentinel.
  std::vector<float> out(7, sentinel());
  ASSERT_EQ(run_printed([&] { return Gather(table.data(), &ts, indices, &is, out.data()); }),
            (Printed{kOpOk, "", ""}));
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 6),
            (std::vector<float>{12.5f, 13.5f, 14.5f, 0.5f, 1.5f, 2.5f}));
  EXPECT_TRUE(same_bits(out[6], sentinel()));
}

TEST(Gather, ElementsOfAOneDimensionalTableAndInt32Rows) {
  const std::vector<float> table = table_values(10);
  const TensorShape ts{{10, 0, 0, 0}, 1};
  // In a one-dimensional table each element is a row of its own, and an index may be repeated.
  const std::int64_t indices[2] = {3, 3};
  const TensorShape is{{2, 0, 0, 0}, 1};
  float out[2];
  ASSERT_EQ(Gather(table.data(), &ts, indices, &is, out), kOpOk);
  EXPECT_EQ(out[0], 3.5f);
  EXPECT_EQ(out[1], 3.5f);

  const std::int32_t ints[4] = {-1, 2, 1 << 30, 7};
  const TensorShape int_rows{{2, 2, 0, 0}, 2};
  // Row 1 of the 2 x 2 table begins at ints[2], so the last two integers are expected.
  const std::int64_t pick[1] = {1};
  const TensorShape one{{1, 0, 0, 0}, 1};
  std::int32_t got[2];
  ASSERT_EQ(Gather(ints, &int_rows, pick, &one, got), kOpOk);
  EXPECT_EQ(got[0], 1 << 30);
  EXPECT_EQ(got[1], 7);
}

struct GatherFailure {
  const char* label;
  TensorShape table;
  // A flat list even when index_shape has two dimensions; idx_flat in the messages is a position
  // in it.
  std::vector<std::int64_t> indices;
  TensorShape index_shape;
  Printed printed;
  int rows_written;  // rows of 3 values copied before the failure
};

// A bad index at flat position 1 leaves one row written, and one at position 2 leaves two. The
// shape cases carry the index 0, so that the shape alone is at fault. In the last case 2^62 * 8 =
// 2^65 elements do not fit in 64 bits.
const GatherFailure kFailures[] = {
    {"index past the rows",
     {{5, 3, 0, 0}, 2},
     {0, 5, 1},
     {{3, 0, 0, 0}, 1},
     {kOpShapeError, "", "Gather error: index 5 out of range [0, 5) idx_flat:1/3\n"},
     1},
    {"negative index",
     {{5, 3, 0, 0}, 2},
     {2, 1, -1, 0},
     {{2, 2, 0, 0}, 2},
     {kOpShapeError, "", "Gather error: index -1 out of range [0, 5) idx_flat:2/4\n"},
     2},
    {"table of three dimensions",
     {{5, 3, 1, 0}, 3},
     {0},
     {{1, 0, 0, 0}, 1},
     {kOpShapeError, "", "Gather error: params dim num must be 1 or 2 (current: 3)\n"},
     0},
    {"empty table rows",
     {{5, 0, 0, 0}, 2},
     {0},
     {{1, 0, 0, 0}, 1},
     {kOpShapeError, "", "Gather error: params dim 1 is non-positive (value: 0)\n"},
     0},
    {"no table rows",
     {{-2, 3, 0, 0}, 2},
     {0},
     {{1, 0, 0, 0}, 1},
     {kOpShapeError, "", "Gather error: params dim 0 is non-positive (value: -2)\n"},
     0},
    {"indices of no dimensions",
     {{5, 3, 0, 0}, 2},
     {0},
     {{1, 0, 0, 0}, 0},
     {kOpShapeError, "", "Gather error: indices dim num must be 1 or 2 (current: 0)\n"},
     0},
    {"empty index rows",
     {{5, 3, 0, 0}, 2},
     {0},
     {{1, 0, 0, 0}, 2},
     {kOpShapeError, "", "Gather error: indices dim 1 is non-positive (value: 0)\n"},
     0},
    {"table beyond memory",
     {{1ll << 62, 8, 0, 0}, 2},
     {0},
     {{1, 0, 0, 0}, 1},
     {kOpShapeError, "", "Gather error: element count overflow\n"},
     0},
};

TEST(Gather, FailuresStopWhereTheyAreFound) {
  const std::vector<float> table = table_values(15);
  for (const GatherFailure& c : kFailures) {
    SCOPED_TRACE(c.label);
    // Room for four rows of 3, the longest index list in the table.
    std::vector<float> out(12, sentinel());
    EXPECT_EQ(run_printed([&] {
                return Gather(table.data(), &c.table, c.indices.data(), &c.index_shape, out.data());
              }),
              c.printed);
    for (int i = 0; i < 12; ++i) {
      if (i < 3 * c.rows_written) {
        // In the negative index case i = 4 is column 1 of the second row: indices[1] = 1, so
        // table[1 * 3 + 1] = 4.5 is expected.
        EXPECT_EQ(out[i], table[c.indices[i / 3] * 3 + i % 3]) << i;
      } else {
        EXPECT_TRUE(same_bits(out[i], sentinel())) << i;
      }
    }
  }
}

TEST(Gather, MissingArgumentsAreRefused) {
  const float table[3] = {1, 2, 3};
  // This shape also serves for the indices and claims 3 of them where one exists, so the refusals
  // must come before the indices are read.
  const TensorShape ts{{3, 0, 0, 0}, 1};
  const std::int64_t index = 0;
  float out = sentinel();
  EXPECT_EQ(run_printed([&] { return Gather(nullptr, &ts, &index, &ts, &out); }),
            (Printed{kOpInvalidArgument, invalid_ptr_line("Gather", 1413), ""}));
  EXPECT_EQ(run_printed([&] { return Gather(table, &ts, nullptr, &ts, &out); }),
            (Printed{kOpInvalidArgument, invalid_ptr_line("Gather", 1414), ""}));
  EXPECT_EQ(run_printed([&] { return Gather(table, &ts, &index, &ts, nullptr); }),
            (Printed{kOpInvalidArgument, invalid_ptr_line("Gather", 1415), ""}));
  EXPECT_EQ(run_printed([&] { return Gather(table, nullptr, &index, &ts, &out); }),
            (Printed{kOpInvalidArgument, "", "Gather error: params shape is NULL\n"}));
  EXPECT_EQ(run_printed([&] { return Gather(table, &ts, &index, nullptr, &out); }),
            (Printed{kOpInvalidArgument, "", "Gather error: indices shape is NULL\n"}));
  EXPECT_TRUE(same_bits(out, sentinel()));
}

}  // namespace
