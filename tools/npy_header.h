// The header record of an NPY tensor file: its parser, printer, release and size arithmetic.
#ifndef ORVEL_ZELKOR_TOOLS_NPY_HEADER_H
#define ORVEL_ZELKOR_TOOLS_NPY_HEADER_H

#include <cstdint>

constexpr int32_t kNpyMaxDims = 32;

struct NpyHeader {
  int32_t dtype;            // NpyDtype code, or -1
  int32_t ndim;             // 0 to kNpyMaxDims
  uint64_t* shape;          // kNpyMaxDims extents in file order, owned by the record
  uint64_t total_elements;  // product of the extents, 1 for ndim 0
  uint64_t element_size;    // bytes per element, 0 for dtype -1
  int32_t fortran_order;    // 1 or 0
};

// A zeroed record with its shape array; none when memory is short.
NpyHeader* NpyHeaderCreate();
// Releases the shape array and the record; NULL is ignored.
void npy_header_free(NpyHeader* header);

// Reads the dictionary text of a header ({'descr': ..., 'fortran_order': ..., 'shape': (...), }
// followed by padding) into out with a newly allocated shape array (out's earlier one is not
// released). Only the dtype table's types, little-endian or single-byte, are accepted. 0; or -1 with
// the reason on standard error and out untouched.
int32_t npy_parse_header(const char* header_text, NpyHeader* out);

// Prints the record to standard output; NULL is ignored.
void npy_print_header(const NpyHeader* header);

// The element count and byte size of a tensor with these extents; false when either overflows 64 bits.
bool NpyTensorSize(const uint64_t* extents, int32_t ndim, uint64_t element_size, uint64_t* total_elements,
                   uint64_t* bytes);

#endif
