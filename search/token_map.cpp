/*
 * Fills a fixed array of short names and ids from a token file. Each line is parsed straight into
 * the next free slot, and raising the count is what keeps it, so a rejected line takes no slot.
 * Once the array is full, the rest of the file is scanned only until one more valid line is found
 * to warn about.
 */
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
  // Every check comes before the first write, so a rejected line leaves entry untouched. "ab 12"
  // passes; "ab" alone does not.
  if (ScanInt32(symbol + len, &id, nullptr) != IntScan::kValue) return false;
  CopyBounded(entry->name, sizeof(entry->name), symbol, len);
  entry->id = id;
  return true;
}

void WarnIfOutsideVocabulary(const char* path, size_t line_number, const TokenMapEntry& entry) {
  if (entry.id >= 0 && entry.id < kModelVocabSize) return;
  std::fprintf(stderr,
               "[ZELKOR_W]：token文件 %s 第 %zu 行的token \"%s\" 的id %d 不在模型词表 0 到 %d 之内，"
               "含有它的关键词无法被检测\n",
               path, line_number, entry.name, entry.id, kModelVocabSize - 1);
}

// Once the map is full, looks for a further valid line only to say that keywords cannot use it; a
// read failure here changes nothing the map holds.
void WarnIfMoreEntries(LineReader* reader, const char* path, size_t line_number) {
  TokenMapEntry ignored;
  while (LineReaderNext(reader) == LineStatus::kLine) {
    ++line_number;
    if (ParseTokenMapLine(reader->buffer, &ignored)) {
      std::fprintf(stderr,
                   "[ZELKOR_W]：token文件 %s 从第 %zu 行起的token超出token映射上限 %zu 个，"
                   "关键词无法使用它们\n",
                   path, line_number, kTokenMapCapacity);
      return;
    }
  }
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
  size_t line_number = 0;
  // Capacity is tested first: when the map is full no further line is consumed, and status stays
  // kLine from the last good read. Rejected lines still count, so warnings give true file
  // positions.
  while (*count < kTokenMapCapacity && (status = LineReaderNext(&reader)) == LineStatus::kLine) {
    ++line_number;
    if (ParseTokenMapLine(reader.buffer, &entries[*count])) {
      WarnIfOutsideVocabulary(path, line_number, entries[*count]);
      ++*count;
    }
  }
  // Taken before the extra scan, so a read error there cannot fail the load.
  bool read_failed = status == LineStatus::kError;
  if (*count == kTokenMapCapacity) WarnIfMoreEntries(&reader, path, line_number);
  LineReaderFree(&reader);
  std::fclose(file);
  // On this failure count still tells how many entries were read before the error.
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
