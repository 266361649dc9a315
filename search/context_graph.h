// The keyword prefix tree with fail and output links that steers the beam search towards keywords.
#ifndef ORVEL_ZELKOR_SEARCH_CONTEXT_GRAPH_H
#define ORVEL_ZELKOR_SEARCH_CONTEXT_GRAPH_H

#include <cstddef>
#include <cstdint>

// Phrases kept in the graph hold at most this many bytes.
constexpr size_t kContextPhraseMaxBytes = 127;

struct ContextState {
  int32_t token;         // token on the arc into this state; -1 for the root
  float token_score;     // largest score of the keywords passing this arc
  float node_score;      // sum of arc scores from the root, as of the last insertion passing here
  float output_score;    // node_score where a keyword ends (else 0), plus that of `output`
  int32_t level;         // depth; root 0
  float ac_threshold;    // detection threshold of the keyword ending here; 0 where none ends
  bool is_end;
  char* phrase;          // owned; none where no keyword with a phrase ends
  ContextState** next;   // owned children, in creation order
  uint64_t next_size;
  int32_t* next_tokens;  // owned; next_tokens[i] is next[i]->token
  ContextState* fail;    // longest proper suffix that is a prefix in the tree; the root if none
  ContextState* output;  // first end state along the fail chain before the root; none if none
};

struct ContextGraph {
  float context_score;  // default keyword score
  float ac_threshold;   // default detection threshold
  ContextState* root_;  // owned
};

// Result of one token step.
struct ContextStep {
  float score;                  // to add to the path's score
  ContextState* next_state;
  ContextState* matched_state;  // where a keyword ends, or none
};

struct ContextMatch {
  bool matched;
  ContextState* state;  // where the keyword ends; none without a match
};

struct ContextFinal {
  float score;
  ContextState* state;
};

// Builds the graph from the keywords and links it. Keyword scores and thresholds of exactly 0 (or no
// array) take the defaults. A keyword that cannot be inserted whole is dropped with a message. Returns
// none when the graph or its root cannot be reserved or its links cannot all be set.
ContextGraph* ContextGraphCreate(const int32_t* const* token_ids, uint64_t num_phrases,
                                 const uint64_t* phrase_token_lens, const float* scores,
                                 const char* const* phrases, const float* ac_thresholds,
                                 float context_score, float ac_threshold);
// Appends child with its token to parent's children; false (with a message) when it cannot.
bool AddNewNodeToNext(ContextState* parent, ContextState* child, int32_t token);
// Sets every fail and output link and accumulates output scores. False when the pass could not finish;
// such a graph must not be used.
bool FillFailOutput(ContextGraph* graph);

ContextStep ContextGraphForwardOneStep(ContextGraph* graph, ContextState* state, int32_t token, bool strict);
// The graph is not consulted.
ContextMatch ContextGraphIsMatched(const ContextGraph* graph, ContextState* state);
ContextState* ContextGraphGetRoot(const ContextGraph* graph);
ContextFinal ContextGraphFinalize(const ContextGraph* graph, ContextState* state);

void ContextGraphDestroy(ContextGraph* graph);
// Releases the state and its whole subtree.
void ContextStateFree(ContextState* state);
// Index of the first entry equal to token; -1 when none or the array is missing or empty.
int64_t ContextStateFindChild(const int32_t* tokens, uint64_t count, int32_t token);

#endif
