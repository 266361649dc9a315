/*
 * Creates, frees, sizes and prints NPY header records. A record and its shape array are separate
 * heap blocks, which npy_header_free releases together. NpyTensorSize works on bare extents, so
 * sizes can be checked without a record.
 */
#include "tools/npy_header.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "tools/npy_dtype.h"

NpyHeader* NpyHeaderCreate() {
  NpyHeader* header = static_cast<NpyHeader*>(std::calloc(1, sizeof(NpyHeader)));
  if (header == nullptr) return nullptr;
  // Room for kNpyMaxDims extents from the start, so filling in the shape needs no reallocation.
  header->shape = static_cast<uint64_t*>(std::calloc(kNpyMaxDims, sizeof(uint64_t)));
  if (header->shape == nullptr) {
    std::free(header);
    return nullptr;
  }
  // The product of no extents is 1, so with ndim 0 a fresh record describes a scalar, not an empty
  // tensor.
  header->total_elements = 1;
  return header;
}

void npy_header_free(NpyHeader* header) {
  if (header == nullptr) return;
  std::free(header->shape);
  std::free(header);
}

// Writes both outputs on true and neither on false.
bool NpyTensorSize(const uint64_t* extents, int32_t ndim, uint64_t element_size, uint64_t* total_elements,
                   uint64_t* bytes) {
  if (ndim < 0 || ndim > kNpyMaxDims || (ndim > 0 && extents == nullptr)) return false;
  // An empty extent makes the tensor empty whatever the others hold.
  for (int32_t i = 0; i < ndim; ++i) {
    // Ruling out zeros here also keeps the next loop from dividing by zero.
    if (extents[i] == 0) {
      *total_elements = 0;
      *bytes = 0;
      return true;
    }
  }
  uint64_t total = 1;
  for (int32_t i = 0; i < ndim; ++i) {
    // Tested before multiplying, since unsigned overflow wraps silently: for extents 2^32 and
    // 2^32, the second pass compares 2^32 with 2^32 - 1 and refuses.
    if (total > UINT64_MAX / extents[i]) return false;
    total *= extents[i];
  }
  if (element_size != 0 && total > UINT64_MAX / element_size) return false;
  *total_elements = total;
  *bytes = total * element_size;
  return true;
}

void npy_print_header(const NpyHeader* header) {
  if (header == nullptr) return;
  std::printf("[NPY Header]\n");
  std::printf("  dtype: %s\n", npy_dtype_descr(header->dtype));
  std::printf("  ndim: %d\n", header->ndim);
  std::printf("  shape: (");
  // A record built by hand may claim more extents than its array holds.
  int32_t shown = header->shape == nullptr ? 0 : header->ndim;
  if (shown > kNpyMaxDims) shown = kNpyMaxDims;
  for (int32_t i = 0; i < shown; ++i) std::printf(i == 0 ? "%" PRIu64 : ", %" PRIu64, header->shape[i]);
  std::printf(")\n");
  std::printf("  total_elements: %" PRIu64 "\n", header->total_elements);
  std::printf("  element_size: %" PRIu64 " bytes\n", header->element_size);
  std::printf("  data_size: %" PRIu64 " bytes\n", header->total_elements * header->element_size);
  std::printf("  fortran_order: %s\n", header->fortran_order ? "True" : "False");
}
