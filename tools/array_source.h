// Float arrays appended to a text file as source-text array definitions, to be pasted into code as
// built-in constants: decimal values, or the values' exact 32-bit patterns in hexadecimal.
#ifndef ORVEL_ZELKOR_TOOLS_ARRAY_SOURCE_H
#define ORVEL_ZELKOR_TOOLS_ARRAY_SOURCE_H

#include <cstdint>

// Appends "const float name[count] = {v, ...};" (hexadecimal 0: six decimals) or
// "const uint32_t name[count] = {0x..., ...};" (nonzero) and an empty line to the file, created when
// missing. 0; or -1 after a message when an argument is missing or the file cannot be opened or written.
int32_t dump_array_source(const char* output_path, const float* values, int32_t count, const char* array_name,
                          int32_t hexadecimal);

// The same for every whole float32 value of a raw file (trailing bytes of a size that is no multiple
// of 4 are ignored).
int32_t raw_file_to_array_source(const char* output_path, const char* input_path, const char* array_name,
                                 int32_t hexadecimal);

#endif
