#include "search/token_map.h"

#include <cstdio>

#include "search/line_reader.h"
#include "search/text_scan.h"

namespace {

// One "symbol id" line into entry; false when the line does not give both.
bool ParseTokenMapLine(const char* line, TokenMapEntry* entry) {
  const char* symbol = SkipSpace(line);
  size_t len = WordLength(symbol);
  if (len == 0) return false;
  int32_t id = 0;
  if (ScanInt32(symbol + len, &id, nullptr) != IntScan::kValue) return false;
  CopyBounded(entry->name, sizeof(entry->name), symbol, len);
  entry->id = id;
  return true;
}

}  // namespace

int32_t LoadTokenMap(const char* path, TokenMapEntry* entries, uint64_t* count) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    std::printf("错误：无法打开token文件 %s\n", path);
    return -1;
  }
  *count = 0;
  LineReader reader;
  LineReaderInit(&reader, file);
  LineStatus status = LineStatus::kEnd;
  while (*count < kTokenMapCapacity && (status = LineReaderNext(&reader)) == LineStatus::kLine) {
    if (ParseTokenMapLine(reader.buffer, &entries[*count])) ++*count;
  }
  bool read_failed = status == LineStatus::kError;
  LineReaderFree(&reader);
  std::fclose(file);
  if (read_failed) {
    std::printf("错误：读取token文件失败 %s\n", path);
    return -1;
  }
  if (*count == 0) {
    std::printf("错误：token文件 %s 中没有有效的token\n", path);
    return -1;
  }
  std::printf("成功加载 %zu 个token映射\n", static_cast<size_t>(*count));
  return 0;
}
