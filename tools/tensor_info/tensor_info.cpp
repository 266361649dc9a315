// tensor-info: prints the header and a summary of a tensor file, NPY or headerless raw (whose
// element type and shape come from the command line).
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/npy_dtype.h"
#include "tools/npy_file.h"
#include "tools/npy_header.h"
#include "tools/raw_file.h"
#include "tools/tensor_info/tensor_summary.h"

namespace {

// Also returned when memory runs out; kExitUsage is for what the command line got wrong, including
// a shape whose size overflows.
constexpr int kExitBadFile = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: tensor-info FILE.npy\n"
    "       tensor-info --dtype TYPE --shape D0,D1,... FILE\n"
    "TYPE is a numpy name (float32, int8, bool ...) or a type code (f4, <i1, |b1 ...); an empty\n"
    "--shape is a single value.\n";

// Pointers into argv. Null means the option was not given, which differs from an empty --shape, a
// valid single value.
struct Arguments {
  const char* path = nullptr;
  const char* dtype = nullptr;
  const char* shape = nullptr;
};

bool ParseArguments(int argc, char** argv, Arguments* args) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Points at the field the option fills, or is null when the argument is not an option with a
    // value.
    const char** option = std::strcmp(arg, "--dtype") == 0   ? &args->dtype
                          : std::strcmp(arg, "--shape") == 0 ? &args->shape
                                                             : nullptr;
    if (option != nullptr) {
      // Refuses an option with no value after it and one given twice. The value itself is taken
      // unseen, so it may begin with a dash.
      if (i + 1 == argc || *option != nullptr) return false;
      *option = argv[++i];
    } else if (arg[0] == '-' || args->path != nullptr) {
      return false;
    } else {
      args->path = arg;
    }
  }
  // A raw file needs both its type and its shape; an NPY file neither.
  return args->path != nullptr && (args->dtype == nullptr) == (args->shape == nullptr);
}

// A numpy name or a type code with an optional little-endian or not-applicable byte-order mark.
int32_t ParseDtype(const char* text) {
  // Names come first, so a text that is both a name and a type code is read as the name.
  const int32_t by_name = NpyDtypeFromName(text);
  if (by_name != kNpyDtypeUnknown) return by_name;
  const char order = text[0];
  const char* code_text = order == '<' || order == '|' || order == '>' ? text + 1 : text;
  const int32_t code = NpyDtypeFromTypeCode(code_text, std::strlen(code_text));
  if (code == kNpyDtypeUnknown) return code;
  const bool single_byte = NpyDtypeInfoFor(code)->size == 1;
  // code_text differs from text only when a mark was stripped. So f4 and <f4 are accepted, >f4 and
  // |f4 are refused, and |b1 passes because a single byte has no order.
  if (!single_byte && order != '<' && code_text != text) return kNpyDtypeUnknown;
  return code;
}

// Extents separated by commas, each a plain decimal number that fits 64 bits.
bool ParseShape(const char* text, NpyHeader* header) {
  header->ndim = 0;
  if (text[0] == '\0') return true;
  const char* at = text;
  for (;;) {
    // The shape array holds kNpyMaxDims extents, so the limit is tested before another is parsed
    // and stored.
    if (header->ndim == kNpyMaxDims) return false;
    uint64_t extent = 0;
    const char* digits = at;
    for (; *at >= '0' && *at <= '9'; ++at) {
      const uint64_t digit = static_cast<uint64_t>(*at - '0');
      if (extent > (UINT64_MAX - digit) / 10) return false;
      extent = extent * 10 + digit;
    }
    // Each comma must be followed by a digit, which refuses "3,,4", ",3" and "3,".
    if (at == digits) return false;
    header->shape[header->ndim++] = extent;
    if (*at == '\0') return true;
    // Tests the separator and steps over it in one go. The terminating NUL has already returned
    // above, so the cursor cannot leave the string.
    if (*at++ != ',') return false;
  }
}

// The file is opened twice, once for the header and once for the data. Passing the header back
// makes npy_read_data refuse a file whose header no longer matches what was printed.
int ShowNpyFile(const char* path) {
  NpyHeader* header = npy_read_header(path);
  if (header == nullptr) return kExitBadFile;
  npy_print_header(header);
  void* data = npy_read_data(path, header);
  if (data != nullptr) PrintTensorSummary(*header, data);
  std::free(data);
  npy_header_free(header);
  return data != nullptr ? 0 : kExitBadFile;
}

// The raw file must hold exactly the tensor that the type and shape describe.
int ShowRawFile(const char* path, NpyHeader* header) {
  uint64_t bytes = 0;
  // Also fills in total_elements, which the summary needs; dtype, element_size and the extents
  // must be set before the call.
  if (!NpyTensorSize(header->shape, header->ndim, header->element_size, &header->total_elements, &bytes)) {
    std::fprintf(stderr, "tensor-info: the shape's element count or byte size overflows 64 bits\n");
    return kExitUsage;
  }
  const int64_t file_size = get_file_size(path);
  if (file_size < 0) {
    std::fprintf(stderr, "tensor-info: cannot read the size of %s\n", path);
    return kExitBadFile;
  }
  // Compared before allocating, so a mistyped shape cannot ask for memory far beyond the file's
  // size. A float32 tensor of shape 3,4 needs exactly 3 * 4 * 4 = 48 bytes.
  if (static_cast<uint64_t>(file_size) != bytes) {
    std::fprintf(stderr, "tensor-info: %s holds %" PRId64 " bytes; %s of that shape needs %" PRIu64 "\n", path,
                 file_size, NpyDtypeInfoFor(header->dtype)->name, bytes);
    return kExitBadFile;
  }
  // malloc(0) may return null, which would look like a lack of memory; a shape with a zero extent
  // therefore asks for one byte.
  void* data = std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1);
  if (data == nullptr) {
    std::fprintf(stderr, "tensor-info: not enough memory for %" PRIu64 " bytes\n", bytes);
    return kExitBadFile;
  }
  const bool read = ReadRawBytes(path, data, static_cast<size_t>(bytes)) == 0;
  if (read) {
    std::printf("[Raw File]\n");
    std::printf("  path: %s\n", path);
    std::printf("  file_size: %" PRId64 " bytes\n", file_size);
    PrintTensorSummary(*header, data);
  }
  std::free(data);
  return read ? 0 : kExitBadFile;
}

int ShowRawFile(const Arguments& args) {
  NpyHeader* header = NpyHeaderCreate();
  if (header == nullptr) return kExitBadFile;
  // Both failures handled here, a bad type and a bad shape, come from the command line; past them
  // the overload above sets the status.
  int status = kExitUsage;
  header->dtype = ParseDtype(args.dtype);
  if (header->dtype == kNpyDtypeUnknown) {
    std::fprintf(stderr, "tensor-info: unknown or unsupported type %s\n", args.dtype);
  } else if (!ParseShape(args.shape, header)) {
    std::fprintf(stderr, "tensor-info: bad shape \"%s\" (at most %d extents, e.g. 3,4)\n", args.shape, kNpyMaxDims);
  } else {
    header->element_size = NpyDtypeInfoFor(header->dtype)->size;
    status = ShowRawFile(args.path, header);
  }
  npy_header_free(header);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (!ParseArguments(argc, argv, &args)) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // The type alone can decide, since ParseArguments accepts it only together with a shape.
  return args.dtype == nullptr ? ShowNpyFile(args.path) : ShowRawFile(args);
}
