// Tensor statistics for debugging the engine by hand; nothing in the library calls them.
#ifndef ORVEL_ZELKOR_ENGINE_ENGINE_DIAGNOSTICS_H
#define ORVEL_ZELKOR_ENGINE_ENGINE_DIAGNOSTICS_H

#include <cstdint>

// Prints the name, count, sum, mean and pointer of count floats to standard output and writes them
// in native byte order to "<name>_<n>_data.raw" (n counts the calls of the process from 0).
// 0, or -1 after "writing file [...] error." on standard error when the file cannot be written.
int32_t DumpFloatTensor(const float* values, int32_t count, const char* name);

// The same line for int16 values; writes no file.
void PrintInt16Stats(const int16_t* values, int32_t count, const char* name);

#endif
