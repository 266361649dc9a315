// The search state of one audio stream: its context graph and the results the engine exchanges with
// the search.
#ifndef ORVEL_ZELKOR_SEARCH_ONLINE_STREAM_H
#define ORVEL_ZELKOR_SEARCH_ONLINE_STREAM_H

#include <cstdint>

#include "search/context_graph.h"
#include "search/keyword_list.h"
#include "search/token_map.h"
#include "search/transducer_result.h"

// Stored by the stream; nothing reads it.
struct OnlineStreamConfig {
  int32_t sample_rate;       // 16000
  int32_t num_bins;          // 80
  uint8_t config_flags[4];   // 1, 0, 0, 0
};

// A token list with a score, held for operations that nothing in the engine calls.
struct StreamTokenRecord {
  int32_t count;    // entries of tokens; 0 whenever tokens is none
  int32_t* tokens;  // owned
  float score;
};

struct OnlineStream {
  OnlineStreamConfig config;
  ContextGraph* context_graph;  // owned
  StreamTokenRecord spare_tokens;
  TransducerResult current_result;  // the search result after every chunk; owns its beam
  // A plain copy of the result the engine took last; its beam belongs to current_result and is
  // never released through this field.
  TransducerResult taken_result;
  TransducerResult empty_result;  // zero with an empty beam; resets copy it in; owns its beam
  int32_t start_frame;            // always 0
};

// Where a stream without a graph reads its keywords: the two files, and the caller's token map and
// keyword list, which the stream fills and which stay with the caller.
struct OnlineStreamSources {
  const char* tokens_path;
  const char* keywords_path;
  TokenMap* token_map;
  KeywordList* keyword_list;
};

// A new stream, or none after a message. With a graph, the stream adopts it and reads no file (on
// failure the caller keeps it). Without one, it reads the token table into sources' TokenMap and the
// keyword file into its KeywordList, prints the keyword table and builds the graph;
// an unreadable or empty file, no keyword, or a graph that cannot be built gives none.
OnlineStream* OnlineStreamCreate(const OnlineStreamConfig* config, ContextGraph* graph,
                                 const OnlineStreamSources* sources);
// Releases the stream, its graph and its two owned beams; nothing for a missing stream.
void OnlineStreamDestroy(OnlineStream* stream);
// The stream's graph; none for a missing stream.
ContextGraph* OnlineStreamGetContextGraph(const OnlineStream* stream);

// Makes the stream's current result a deep copy of result; returns 0.
int32_t OnlineStreamSetResult(OnlineStream* stream, const TransducerResult* result);

// The stream's current result (a plain copy; its beam is the stream's, to be read only). With take,
// a result that is still the one taken last (its first token no later than the last keyword token
// taken) comes back as the stream's empty result; otherwise it becomes the taken result.
TransducerResult OnlineStreamGetResult(OnlineStream* stream, bool take);
// The stream's start frame (always 0); 0 for a missing stream.
int32_t OnlineStreamGetStartFrame(const OnlineStream* stream);

// Copy a token record into and out of the stream's spare record. The destination's token array is
// released first (so it must be owned or none). Nothing happens when either argument is missing.
void OnlineStreamSetSpareTokens(OnlineStream* stream, const StreamTokenRecord* record);
void OnlineStreamGetSpareTokens(const OnlineStream* stream, StreamTokenRecord* record);

#endif
