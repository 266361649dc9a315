// The checked start of an NPY file: what the readers share.
#ifndef ORVEL_ZELKOR_TOOLS_NPY_FILE_PREFIX_H
#define ORVEL_ZELKOR_TOOLS_NPY_FILE_PREFIX_H

#include <cstdint>
#include <cstdio>

#include "tools/npy_header.h"

// The 6 magic bytes that open every NPY file.
extern const unsigned char kNpyMagic[6];

struct NpyFilePrefix {
  NpyHeader* header;     // handed to the caller
  uint64_t file_size;    // bytes in the file
  uint64_t data_offset;  // where the data begin
  uint64_t data_bytes;   // total_elements × element_size
};

// Reads and checks the magic, version, header length and header text of an open file, from its
// start. true with prefix filled; false after a message on standard error, nothing left allocated.
bool NpyReadPrefix(FILE* file, const char* path, NpyFilePrefix* prefix);

// The data section that the prefix describes, in a new buffer of at least one byte; NULL after a
// message when the file holds fewer bytes or memory is short.
void* NpyReadDataSection(FILE* file, const char* path, const NpyFilePrefix& prefix);

#endif
