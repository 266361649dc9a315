// NPY tensor files: read for major versions 1 and 2, written as version 1.0.
#ifndef ORVEL_ZELKOR_TOOLS_NPY_FILE_H
#define ORVEL_ZELKOR_TOOLS_NPY_FILE_H

#include <cstdint>

#include "tools/npy_header.h"

// Every reader checks the whole prefix (magic, version, header length against the file's size, the
// dictionary, the data's byte count against what the file holds) before it reads or allocates for
// what follows; a file it refuses gets a message on standard error. Fortran-order data are refused:
// nothing here reorders elements.

// A new header record of the file at path (release with npy_header_free), or NULL.
NpyHeader* npy_read_header(const char* path);

// The file's data in a new buffer of total_elements × element_size bytes (at least one byte; release
// with free), or NULL. The file's own header must describe the same tensor as header.
void* npy_read_data(const char* path, const NpyHeader* header);

// The file's data in a new buffer with *out set to a new header; NULL, *out untouched, on failure or
// when path or out is NULL.
void* npy_load(const char* path, NpyHeader** out);

// Writes the tensor as a version 1.0 file. 0, or -1 when an argument is missing, the record is not
// one tensor of the dtype table (its count and size agreeing with its extents), or the file cannot
// be opened, written or closed; a failed write leaves what was written.
int32_t npy_save(const char* path, const void* data, const NpyHeader* header);

#endif
