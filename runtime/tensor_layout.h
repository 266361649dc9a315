// Element types by name, and checked byte sizes and layout tests of dense CPU tensors.
#ifndef ORVEL_ZELKOR_RUNTIME_TENSOR_LAYOUT_H
#define ORVEL_ZELKOR_RUNTIME_TENSOR_LAYOUT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <dlpack/dlpack.h>

namespace zelkor::runtime {

// False for a name the runtime does not know.
bool DTypeFromName(const std::string& name, DLDataType* out);
// "float32", "int64", ... or a "code/bits/lanes" form for types without a name.
std::string DTypeName(DLDataType dtype);
// Bytes per element; throws RuntimeError for a type the runtime cannot store (bits not 1 or a
// multiple of 8, lanes 0, unknown code).
uint64_t ElementBytes(DLDataType dtype);
// Elements times element bytes, each step checked against overflow and the allocation limit;
// throws RuntimeError naming what for a negative extent, a rank above the limit or an overflow.
uint64_t TensorBytes(DLDataType dtype, const int64_t* shape, int ndim, const std::string& what);
std::string ShapeText(const int64_t* shape, int ndim);
std::string ShapeText(const std::vector<int64_t>& shape);
// True when strides are absent or describe the compact row-major layout (extent-1 dimensions free).
bool IsCompact(const DLTensor& tensor);
bool SameDType(DLDataType a, DLDataType b);
// A caller's tensor checked against the type and shape it must have (CPU device 0, compact, data
// present); returns its first byte. Throws RuntimeError with what() and both descriptions.
void* ExpectTensor(const DLTensor& tensor, DLDataType dtype, const std::vector<int64_t>& shape,
                   const std::function<std::string()>& what);

}  // namespace zelkor::runtime

#endif
