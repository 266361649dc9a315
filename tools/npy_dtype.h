// Element types of NPY tensor files: codes, header descr texts, sizes and numpy names, one table.
#ifndef ORVEL_ZELKOR_TOOLS_NPY_DTYPE_H
#define ORVEL_ZELKOR_TOOLS_NPY_DTYPE_H

#include <cstddef>
#include <cstdint>

enum NpyDtype : int32_t {
  kNpyFloat32 = 0,
  kNpyFloat64 = 1,
  kNpyInt8 = 2,
  kNpyInt16 = 3,
  kNpyInt32 = 4,
  kNpyInt64 = 5,
  kNpyUint8 = 6,
  kNpyUint16 = 7,
  kNpyUint32 = 8,
  kNpyUint64 = 9,
  kNpyBool = 10,
  kNpyComplex64 = 11,
  kNpyDtypeCount = 12,
  kNpyDtypeUnknown = -1,
};

struct NpyDtypeInfo {
  const char* descr;      // as the writer puts it in the header, quotes included
  const char* type_code;  // kind letter and byte count, the part of a descr the reader matches
  char kind;              // 'f' float, 'i' signed, 'u' unsigned, 'b' bool, 'c' complex
  uint64_t size;          // bytes per element
  const char* name;       // numpy's name of the type
};

// The table entry of a code; none for a code outside the table.
const NpyDtypeInfo* NpyDtypeInfoFor(int32_t code);

// The code whose type code ("f4", "i1" ...) or numpy name ("float32" ...) is text; -1 for none.
int32_t NpyDtypeFromTypeCode(const char* text, size_t len);
int32_t NpyDtypeFromName(const char* name);

// The descr text of the table, "unknown" for any other code.
const char* npy_dtype_descr(int32_t code);

#endif
