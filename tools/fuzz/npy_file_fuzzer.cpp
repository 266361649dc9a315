// The NPY readers over any file: a file they accept has a header that describes exactly the data
// they hand back (the sanitizer sees any read or write past it), and writing that tensor again and
// reading it back gives the same header and the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tools/fuzz/fuzz_check.h"
#include "tools/fuzz/scratch_file.h"
#include "tools/npy_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = WriteScratchFile("tensor.npy", data, size);
  NpyHeader* header = nullptr;
  void* values = npy_load(path, &header);
  if (values == nullptr) {
    FUZZ_CHECK(header == nullptr);
    return 0;
  }
  FUZZ_CHECK(header != nullptr && header->ndim >= 0 && header->ndim <= kNpyMaxDims);
  uint64_t count = 1;
  for (int32_t k = 0; k < header->ndim; ++k) count *= header->shape[k];
  FUZZ_CHECK(count == header->total_elements && header->element_size > 0);
  const size_t bytes = static_cast<size_t>(count * header->element_size);
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < bytes; ++i) sink = sink ^ static_cast<const uint8_t*>(values)[i];

  // The separate readers agree with the one-call reader.
  NpyHeader* again = npy_read_header(path);
  FUZZ_CHECK(again != nullptr && again->total_elements == header->total_elements);
  void* data_again = npy_read_data(path, again);
  FUZZ_CHECK(data_again != nullptr && std::memcmp(data_again, values, bytes) == 0);
  std::free(data_again);
  npy_header_free(again);

  // A round trip through the writer.
  const char* copy = WriteScratchFile("copy.npy", nullptr, 0);
  FUZZ_CHECK(npy_save(copy, values, header) == 0);
  NpyHeader* read_back = nullptr;
  void* values_back = npy_load(copy, &read_back);
  FUZZ_CHECK(values_back != nullptr && read_back->dtype == header->dtype && read_back->ndim == header->ndim &&
             read_back->total_elements == header->total_elements && std::memcmp(values_back, values, bytes) == 0);
  std::free(values_back);
  npy_header_free(read_back);
  std::free(values);
  npy_header_free(header);
  return 0;
}
