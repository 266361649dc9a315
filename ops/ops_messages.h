#pragma once
// Message texts used by more than one operator source.

// Index past the table in a row gather: index, rows, flat position, index count.
inline constexpr char kGatherIndexRangeFormat[] =
    "Gather error: index %ld out of range [0, %ld) idx_flat:%ld/%ld\n";

// Extents whose element count does not fit in memory sizes; %s is the operator's message prefix.
inline constexpr char kOpSizeOverflowFormat[] = "%s error: element count overflow\n";
