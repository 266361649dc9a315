// The built-in model tensors against the manifest and the data files they were built from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model/model_arrays.h"
#include "model/model_tensor.h"

namespace {

const std::string kModelDir = std::string(ZELKOR_SOURCE_DIR) + "/model";

struct ManifestEntry {
  std::string name, dtype, layout;
  std::vector<std::int64_t> dims;
};

// A line holds name, dtype, shape and layout separated by blanks. Order matters: the tests match
// entry i with built-in tensor i.
std::vector<ManifestEntry> read_manifest() {
  std::ifstream in(kModelDir + "/manifest.txt");
  EXPECT_TRUE(in.good());
  std::vector<ManifestEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find returns npos and substr keeps the whole line.
    std::istringstream fields(line.substr(0, line.find('#')));
    ManifestEntry e;
    std::string shape;
    // Blank lines and lines holding only a comment have no first field and are skipped.
    if (!(fields >> e.name)) continue;
    fields >> e.dtype >> shape >> e.layout;
    std::istringstream extents(shape);
    // A shape of 197x160 becomes {197, 160}. stoll throws on an extent that is not a number.
    for (std::string d; std::getline(extents, d, 'x');) e.dims.push_back(std::stoll(d));
    entries.push_back(e);
  }
  return entries;
}

std::vector<char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ModelData, BuiltInTensorsEqualTheirFilesBitForBit) {
  const auto manifest = read_manifest();
  ASSERT_FALSE(manifest.empty());
  // Fatal, because the loop below indexes the built-in table by manifest position.
  ASSERT_EQ(model_tensor_count(), manifest.size());
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    const ManifestEntry& e = manifest[i];
    SCOPED_TRACE(e.name);
    const ModelTensor* t = model_tensor_at(i);
    ASSERT_NE(t, nullptr);
    // Lookup by name must return the very same entry as lookup by index, which also rules out an
    // earlier tensor with the same name.
    EXPECT_EQ(t, model_tensor_find(e.name.c_str()));
    EXPECT_STREQ(t->name, e.name.c_str());
    EXPECT_STREQ(t->dtype_name, e.dtype.c_str());
    EXPECT_STREQ(t->layout, e.layout.c_str());
    // Must hold before dims is read, or the loop could run past the tensor's own extents.
    ASSERT_EQ(t->rank, static_cast<std::int32_t>(e.dims.size()));
    std::size_t count = 1;
    for (std::size_t d = 0; d < e.dims.size(); ++d) {
      EXPECT_EQ(t->dims[d], e.dims[d]);
      count *= static_cast<std::size_t>(e.dims[d]);
    }
    // For 197x160 floats: 31520 elements, 126080 bytes.
    EXPECT_EQ(t->byte_size, count * model_dtype_size(t->dtype));
    // Tensor data must start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t->data) % 64, 0u);
    const std::vector<char> file = read_file(kModelDir + "/data/" + e.name + ".bin");
    // Fatal, so that memcmp never reads past the end of the built-in data.
    ASSERT_EQ(file.size(), t->byte_size);
    // Comparing bytes also tells 0.0 from -0.0, which a float comparison would treat as equal.
    EXPECT_EQ(std::memcmp(file.data(), t->data, file.size()), 0);
  }
  // The index just past the end gives null instead of an entry.
  EXPECT_EQ(model_tensor_at(manifest.size()), nullptr);
}

TEST(ModelData, LookupRefusesUnknownNames) {
  // This is the beginning of decoder_embedding_weight, so a prefix match is not enough.
  EXPECT_EQ(model_tensor_find("decoder_embedding"), nullptr);
  EXPECT_EQ(model_tensor_find(""), nullptr);
  EXPECT_EQ(model_tensor_find(nullptr), nullptr);
}

// Ties the arrays that code can use directly to the table entries of the same name, so both routes
// give the same weights.
TEST(ModelData, NetworkArraysHaveTheirShapes) {
  struct Expected {
    const char* name;
    const void* array;
    std::size_t count;
    std::vector<std::int64_t> dims;
  };
  const Expected expected[] = {
      {"decoder_embedding_weight", decoder_embedding_weight, decoder_embedding_weight_count,
       {197, 160}},
      {"decoder_conv_weight", decoder_conv_weight, decoder_conv_weight_count, {160, 4, 2}},
      {"decoder_projection_weight", decoder_projection_weight, decoder_projection_weight_count,
       {160, 160}},
      {"decoder_projection_bias", decoder_projection_bias, decoder_projection_bias_count, {160}},
      {"joiner_output_weight", joiner_output_weight, joiner_output_weight_count, {197, 160}},
      {"joiner_output_bias", joiner_output_bias, joiner_output_bias_count, {197}},
  };
  for (const Expected& x : expected) {
    SCOPED_TRACE(x.name);
    const ModelTensor* t = model_tensor_find(x.name);
    ASSERT_NE(t, nullptr);
    // Compares addresses: the entry must point at the array itself, not at a copy.
    EXPECT_EQ(t->data, x.array);
    EXPECT_EQ(t->dtype, ModelDType::kFloat32);
    // Building the vector from rank entries checks the rank along with the extents.
    EXPECT_EQ(std::vector<std::int64_t>(t->dims, t->dims + t->rank), x.dims);
    EXPECT_EQ(t->byte_size, x.count * sizeof(float));
  }
}

TEST(ModelData, FloatTensorsAreFinite) {
  for (std::size_t i = 0; i < model_tensor_count(); ++i) {
    const ModelTensor* t = model_tensor_at(i);
    // Other element types are skipped, as their bytes cannot be read as floats.
    if (t->dtype != ModelDType::kFloat32) continue;
    const float* v = static_cast<const float*>(t->data);
    for (std::size_t k = 0; k < t->byte_size / sizeof(float); ++k) {
      ASSERT_TRUE(std::isfinite(v[k])) << t->name << "[" << k << "]";
    }
  }
}

}  // namespace
