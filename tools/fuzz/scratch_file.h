// Files that the fuzz targets hand to readers which take a path: in-memory files of the process,
// named by their /proc/self/fd path, so nothing touches the disk and nothing is left behind.
#ifndef ORVEL_ZELKOR_TOOLS_FUZZ_SCRATCH_FILE_H
#define ORVEL_ZELKOR_TOOLS_FUZZ_SCRATCH_FILE_H

#include <cstddef>
#include <cstdint>

// Replaces the contents of the process's in-memory file `name` with the bytes and returns a path that
// opens it (valid until the process ends). Aborts when the file cannot be made or written.
const char* WriteScratchFile(const char* name, const uint8_t* data, size_t size);

#endif
