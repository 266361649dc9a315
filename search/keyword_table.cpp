/*
 * Prints the loaded keywords as a table and then checks them against the known sets. The check
 * reduces the set to the sum of its token ids, which is printed and compared with the verified
 * sums; a mismatch only produces a warning. Null arrays are tolerated throughout and show as empty
 * or "-" cells.
 */
#include "search/keyword_table.h"

#include <climits>
#include <cstdio>

namespace {

void PrintRule(char c) {
  std::fputc('\t', stdout);
  for (int i = 0; i < 104; ++i) std::fputc(c, stdout);
  std::fputc('\n', stdout);
}

// Counts shown with %d saturate instead of wrapping.
int ClampToInt(uint64_t value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

void PrintValueColumn(const float* values, uint64_t i) {
  if (values != nullptr) {
    std::printf("%.2f\t\t", values[i]);
  } else {
    std::fputs("-\t\t", stdout);
  }
}

}  // namespace

// Added as unsigned because signed overflow is undefined while unsigned wraps. Keywords with ids
// {1, 2} and {3} give 6, in whatever order they are listed. A keyword without ids adds nothing.
int32_t KeywordTokenIdSum(const KeywordList* keywords) {
  uint32_t sum = 0;
  if (keywords == nullptr || keywords->token_ids == nullptr || keywords->phrase_token_lens == nullptr) {
    return 0;
  }
  for (uint64_t i = 0; i < keywords->num_phrases; ++i) {
    const int32_t* ids = keywords->token_ids[i];
    for (uint64_t j = 0; ids != nullptr && j < keywords->phrase_token_lens[i]; ++j) {
      sum += static_cast<uint32_t>(ids[j]);
    }
  }
  return static_cast<int32_t>(sum);
}

bool IsVerifiedKeywordSet(int32_t token_id_sum) {
  for (int32_t verified : kVerifiedKeywordIdSums) {
    if (token_id_sum == verified) return true;
  }
  return false;
}

void PrintKeywordTable(const KeywordList* keywords, const float* scores, const float* ac_thresholds) {
  if (keywords == nullptr) return;
  std::printf("检测到 %d 条唤醒词，内容为：\n", ClampToInt(keywords->num_phrases));
  PrintRule('=');
  std::fputs("\t关键词\t\t\t\tScore\t\tThreshold\t TokenID\n", stdout);
  PrintRule('-');
  for (uint64_t i = 0; i < keywords->num_phrases; ++i) {
    const char* phrase = keywords->phrases != nullptr && keywords->phrases[i] != nullptr
                             ? keywords->phrases[i]
                             : "";
    // Rows are numbered from 1, although the arrays are indexed from 0.
    std::printf("\t[%2d]：", ClampToInt(i + 1));
    // The width of 25 counts bytes, so phrases in multi-byte characters get less padding than
    // their visible length suggests.
    std::printf("@%-25s\t", phrase);
    PrintValueColumn(scores, i);
    PrintValueColumn(ac_thresholds, i);
    std::fputs(" TokenID：[", stdout);
    const int32_t* ids = keywords->token_ids != nullptr ? keywords->token_ids[i] : nullptr;
    uint64_t len = keywords->phrase_token_lens != nullptr ? keywords->phrase_token_lens[i] : 0;
    for (uint64_t j = 0; ids != nullptr && j < len; ++j) {
      if (j > 0) std::fputs(", ", stdout);
      std::printf("%d", ids[j]);
    }
    std::fputs("]\n", stdout);
  }
  PrintRule('=');
  int32_t sum = KeywordTokenIdSum(keywords);
  std::printf("\t[ZELKOR_I]：是否支持此唤醒词:%d\n", sum);
  if (!IsVerifiedKeywordSet(sum)) {
    std::fputs("[ZELKOR_W]：警告，若包含未经验证的唤醒词，识别效果可能受到影响!\n", stderr);
  }
}
