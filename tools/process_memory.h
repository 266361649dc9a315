// The process's virtual and resident size, printed as one line on standard output.
#ifndef ORVEL_ZELKOR_TOOLS_PROCESS_MEMORY_H
#define ORVEL_ZELKOR_TOOLS_PROCESS_MEMORY_H

// Reads /proc/self/statm with the system's page size.
void print_process_memory();

// The same line from any file in the statm format (total and resident pages first) and a page size
// in bytes (-1, a failed page-size query, stands for 4096). Failures print a message and return.
void PrintMemoryReport(const char* statm_path, long page_size);

#endif
