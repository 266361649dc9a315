// The keyword-file readers over any keyword file, against the shipped token map or an empty one, with
// one allocation made to fail where the input asks for it; what the newer reader returns is then
// printed as the keyword table, built into the context graph and walked keyword by keyword.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "search/context_graph.h"
#include "search/keyword_line.h"
#include "search/keyword_list.h"
#include "search/keyword_table.h"
#include "search/search_alloc.h"
#include "search/token_map.h"
#include "search/uncalled_operations.h"
#include "tools/fuzz/fuzz_check.h"
#include "tools/fuzz/scratch_file.h"

namespace {

// The first input byte: bit 0 picks the older reader, bit 1 an empty token map, bits 2-7 (when not 0)
// make that allocation request of the reading and graph building fail.
struct Mode {
  bool older_reader;
  bool empty_map;
  int64_t failing_allocation;
};

Mode ReadMode(uint8_t byte) { return Mode{(byte & 1) != 0, (byte & 2) != 0, byte >> 2}; }

const TokenMap& ShippedTokenMap() {
  static const TokenMap* map = [] {
    auto* loaded = new TokenMap();
    std::string path = std::string(ZELKOR_SOURCE_DIR) + "/model/tokens.txt";
    FUZZ_CHECK(LoadTokenMap(path.c_str(), loaded->entries, &loaded->count) == 0);
    return loaded;
  }();
  return *map;
}

struct Keywords {
  KeywordList list{};
  float* scores = nullptr;
  float* thresholds = nullptr;
};

void CheckKeywords(const Keywords& k, const TokenMapEntry* map, uint64_t map_count, bool with_markers) {
  if (k.list.num_phrases == 0) {
    FUZZ_CHECK(k.list.token_ids == nullptr && k.list.phrase_token_lens == nullptr && k.list.phrases == nullptr);
    FUZZ_CHECK(k.scores == nullptr && k.thresholds == nullptr);
    return;
  }
  FUZZ_CHECK(k.list.token_ids != nullptr && k.list.phrase_token_lens != nullptr && k.list.phrases != nullptr);
  FUZZ_CHECK(with_markers == (k.scores != nullptr) && with_markers == (k.thresholds != nullptr));
  for (uint64_t i = 0; i < k.list.num_phrases; ++i) {
    uint64_t len = k.list.phrase_token_lens[i];
    FUZZ_CHECK(len <= kMaxKeywordTokens);
    FUZZ_CHECK(k.list.token_ids[i] != nullptr && k.list.phrases[i] != nullptr);
    (void)std::strlen(k.list.phrases[i]);  // a terminated text the sanitizer can walk
    for (uint64_t t = 0; t < len; ++t) {
      int32_t id = k.list.token_ids[i][t];
      // Either the unknown-token id or the id of some entry of the map.
      bool known = id == kUnknownTokenId;
      for (uint64_t m = 0; m < map_count && !known; ++m) known = map[m].id == id;
      FUZZ_CHECK(known);
    }
  }
}

// Steps through every keyword from the root, strictly and not, as the search does.
void WalkGraph(ContextGraph* graph, const KeywordList& list) {
  ContextState* root = ContextGraphGetRoot(graph);
  FUZZ_CHECK(root != nullptr);
  for (uint64_t i = 0; i < list.num_phrases; ++i) {
    for (bool strict : {true, false}) {
      ContextState* state = root;
      for (uint64_t t = 0; t < list.phrase_token_lens[i]; ++t) {
        ContextStep step = ContextGraphForwardOneStep(graph, state, list.token_ids[i][t], strict);
        FUZZ_CHECK(step.next_state != nullptr);
        FUZZ_CHECK(step.next_state->level >= 0 && static_cast<uint64_t>(step.next_state->level) <= t + 1);
        state = step.next_state;
      }
      ContextMatch match = ContextGraphIsMatched(graph, state);
      FUZZ_CHECK(!match.matched || match.state != nullptr);
      ContextFinal final_step = ContextGraphFinalize(graph, state);
      FUZZ_CHECK(final_step.state != nullptr);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Mode mode = ReadMode(data[0]);
  const char* path = WriteScratchFile("keywords.txt", data + 1, size - 1);
  const TokenMap& shipped = ShippedTokenMap();
  const TokenMapEntry* map = shipped.entries;
  uint64_t map_count = mode.empty_map ? 0 : shipped.count;

  Keywords k;
  SearchFailNthAllocation(mode.failing_allocation);
  if (mode.older_reader) {
    LoadKeywordsPlain(path, &k.list.token_ids, &k.list.phrase_token_lens, &k.list.phrases, &k.list.num_phrases,
                      map, map_count);
  } else {
    LoadKeywords(path, &k.list.token_ids, &k.list.phrase_token_lens, &k.list.phrases, &k.scores, &k.thresholds,
                 &k.list.num_phrases, map, map_count);
  }
  CheckKeywords(k, map, map_count, !mode.older_reader);

  if (k.list.num_phrases > 0 && !mode.older_reader) {
    PrintKeywordTable(&k.list, k.scores, k.thresholds);
    ContextGraph* graph = ContextGraphCreate(k.list.token_ids, k.list.num_phrases, k.list.phrase_token_lens,
                                             k.scores, k.list.phrases, k.thresholds, 1.0f, 0.25f);
    FUZZ_CHECK(graph != nullptr || mode.failing_allocation != 0);
    if (graph != nullptr) {
      WalkGraph(graph, k.list);
      ContextGraphDestroy(graph);
    }
  }
  SearchFailNthAllocation(0);
  KeywordListFreeAll(k.list.token_ids, k.list.phrase_token_lens, k.list.phrases, k.scores, k.thresholds,
                     k.list.num_phrases);
  return 0;
}
