// Building the context graph: keyword insertion and the fail/output link pass.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "search/context_graph.h"
#include "search/search_alloc.h"

namespace {

// A state with no children whose fail link points at itself until the link pass.
ContextState* NewState(int32_t token, int32_t level) {
  // Only token, level and fail are set below; children, phrase, output, scores and is_end rely on
  // the block coming back zeroed.
  ContextState* state = static_cast<ContextState*>(SearchCalloc(1, sizeof(ContextState)));
  if (state == nullptr) {
    std::fprintf(stderr, "Malloc failed for ContextState\n");
    return nullptr;
  }
  state->token = token;
  state->level = level;
  state->fail = state;
  return state;
}

void ReportCreateFailed(int32_t token, size_t phrase, size_t index) {
  std::fprintf(stderr, "Error: create new node failed for token %d (phrase %zu, index %zu), skip\n", token,
               phrase, index);
}

// The detached chain of new states for tokens[from..len), each the only child of the one before;
// none after its messages when anything cannot be reserved (nothing is left behind).
ContextState* BuildChain(const int32_t* tokens, uint64_t from, uint64_t len, const char* phrase,
                         size_t keyword) {
  ContextState* head = nullptr;
  ContextState* tail = nullptr;
  for (uint64_t k = from; k < len; ++k) {
    bool last = k + 1 == len;
    // The root is level 0, so token k sits at level k + 1. With from 2 and len 4 the chain holds
    // levels 3 and 4, ready to hang under the state at level 2.
    ContextState* state = NewState(tokens[k], static_cast<int32_t>(k + 1));
    if (state != nullptr && last && phrase != nullptr) {
      state->phrase = SearchStrndup(phrase, kContextPhraseMaxBytes);
      if (state->phrase == nullptr) {
        std::fprintf(stderr, "Malloc failed for ContextState phrase\n");
        std::free(state);
        state = nullptr;
      }
    }
    if (state == nullptr) {
      ReportCreateFailed(tokens[k], keyword, static_cast<size_t>(k));
      ContextStateFree(head);
      return nullptr;
    }
    state->is_end = last;
    if (tail != nullptr && !AddNewNodeToNext(tail, state, state->token)) {
      ContextStateFree(state);
      ContextStateFree(head);
      return nullptr;
    }
    if (head == nullptr) head = state;
    tail = state;
  }
  return head;
}

// Inserts one keyword whole, or leaves the graph as it was and returns false. Everything that can fail
// is reserved before any existing state changes.
bool InsertKeyword(ContextState* root, const int32_t* tokens, uint64_t len, float score, float threshold,
                   const char* phrase, size_t keyword) {
  ContextState* state = root;
  uint64_t depth = 0;
  // Follows the keyword as far as the tree already has it, leaving depth as the number of shared
  // tokens. With 5 7 in the tree, 5 7 9 stops at depth 2 and needs a chain of one state; 5 alone
  // stops at depth 1 and needs none.
  for (; depth < len; ++depth) {
    int64_t i = ContextStateFindChild(state->next_tokens, state->next_size, tokens[depth]);
    if (i < 0) break;
    if (state->next == nullptr || state->next[i] == nullptr) {
      std::fprintf(stderr, "Warning: existing node is NULL (phrase %zu, token %d), skip\n", keyword,
                   tokens[depth]);
      return false;
    }
    state = state->next[i];
  }
  char* end_phrase = nullptr;
  // Only a keyword whose states all exist needs its phrase copied here; otherwise BuildChain puts
  // the copy on the new end state. The old phrase stays until the update loop, so a failure loses
  // nothing.
  if (depth == len && phrase != nullptr) {
    end_phrase = SearchStrndup(phrase, kContextPhraseMaxBytes);
    if (end_phrase == nullptr) {
      std::fprintf(stderr, "Error: malloc failed for existing node phrase (phrase %zu)\n", keyword);
      return false;
    }
  }
  if (depth < len) {
    ContextState* chain = BuildChain(tokens, depth, len, phrase, keyword);
    if (chain == nullptr) return false;
    // One attachment adds the whole chain, so the tree gets either all of the new states or none.
    // Until it succeeds the chain is still owned here.
    if (!AddNewNodeToNext(state, chain, chain->token)) {
      ContextStateFree(chain);
      return false;
    }
  }
  // Scores along the whole path, as one insertion that passes each state in turn.
  state = root;
  // Raising an arc raises the sums below it along this path. After 5 7 with score 1 the sums are 1
  // and 2; adding 5 7 9 with score 2 lifts them to 2 and 4 and gives 9 the sum 6. Children off
  // this path keep their sums until a keyword passes them.
  for (uint64_t k = 0; k < len; ++k) {
    bool last = k + 1 == len;
    // The index needs no check: the walk found the first depth tokens and the chain supplied the
    // others.
    ContextState* child = state->next[ContextStateFindChild(state->next_tokens, state->next_size, tokens[k])];
    if (k < depth) {
      if (score > child->token_score) child->token_score = score;
      child->node_score = state->node_score + child->token_score;
      if (last) {
        child->is_end = true;
        child->output_score = child->node_score;
        // A repeated keyword replaces the phrase and threshold of the earlier one, but its score
        // counts only where it is larger. Without a phrase of its own it leaves the state with
        // none.
        std::free(child->phrase);
        child->phrase = end_phrase;
        child->ac_threshold = threshold;
      } else {
        child->output_score = child->is_end ? child->node_score : 0.0f;
      }
    } else {
      child->token_score = score;
      child->node_score = state->node_score + score;
      child->output_score = last ? child->node_score : 0.0f;
      child->ac_threshold = last ? threshold : 0.0f;
    }
    state = child;
  }
  return true;
}

ContextState* ChildWithToken(const ContextState* state, int32_t token) {
  int64_t i = ContextStateFindChild(state->next_tokens, state->next_size, token);
  return i < 0 || state->next == nullptr ? nullptr : state->next[i];
}

// Breadth-first queue of states; doubles when full.
struct StateQueue {
  ContextState** items;
  size_t capacity;
  size_t head;
  size_t tail;
};

// Entries before head are never reclaimed, so tail counts all states queued so far and the array
// grows with the size of the tree. On failure items is unchanged and still has to be freed by
// FillFailOutput.
bool QueuePush(StateQueue* q, ContextState* state) {
  if (q->tail == q->capacity) {
    void* grown = q->capacity > SIZE_MAX / 2 / sizeof(ContextState*)
                      ? nullptr
                      : SearchRealloc(q->items, q->capacity * 2 * sizeof(ContextState*));
    if (grown == nullptr) {
      std::fprintf(stderr, "FillFailOutput error: realloc queue failed\n");
      return false;
    }
    q->items = static_cast<ContextState**>(grown);
    q->capacity *= 2;
  }
  q->items[q->tail++] = state;
  return true;
}

// Links one child c of a linked state u, reached with token t.
void LinkChild(ContextState* root, const ContextState* u, ContextState* c, int32_t token) {
  // Tries the longest suffix first, then ever shorter ones along the fail chain, with the root
  // last because the loop stops there. For keywords 1 2 3 and 2 3 with score 1 each, the state 1 2
  // fails to 2, whose child 3 becomes the fail and output of 1 2 3; its output score grows from 3
  // to 5.
  ContextState* fail = ChildWithToken(u->fail, token);
  for (ContextState* s = u->fail->fail; fail == nullptr && s != root; s = s->fail) {
    fail = ChildWithToken(s, token);
  }
  if (fail == nullptr) fail = ChildWithToken(root, token);
  c->fail = fail != nullptr ? fail : root;
  c->output = nullptr;
  for (ContextState* s = c->fail; s != root; s = s->fail) {
    if (s->is_end) {
      c->output = s;
      break;
    }
  }
  // The output state is shallower, so its own sum is already complete.
  if (c->output != nullptr) c->output_score += c->output->output_score;
}

}  // namespace

// Both arrays are built at their exact new size before the parent changes, so on false the parent
// is intact and the child still belongs to the caller; on true the parent owns it. The token must
// be the child's own, as lookups read only the token array.
bool AddNewNodeToNext(ContextState* parent, ContextState* child, int32_t token) {
  if (parent == nullptr || child == nullptr) {
    std::fprintf(stderr, "AddNewNodeToNext error: current_node or new_node is NULL\n");
    return false;
  }
  uint64_t size = parent->next_size;
  ContextState** next = static_cast<ContextState**>(SearchMalloc(sizeof(ContextState*) * (size + 1)));
  if (next == nullptr) {
    std::fprintf(stderr, "AddNewNodeToNext error: malloc new_next_array failed\n");
    return false;
  }
  int32_t* tokens = static_cast<int32_t*>(SearchMalloc(sizeof(int32_t) * (size + 1)));
  if (tokens == nullptr) {
    std::fprintf(stderr, "AddNewNodeToNext error: malloc new_next_tokens_array failed\n");
    std::free(next);
    return false;
  }
  if (size > 0 && parent->next != nullptr && parent->next_tokens != nullptr) {
    std::memcpy(next, parent->next, sizeof(ContextState*) * size);
    std::memcpy(tokens, parent->next_tokens, sizeof(int32_t) * size);
  }
  std::free(parent->next);
  std::free(parent->next_tokens);
  next[size] = child;
  tokens[size] = token;
  parent->next = next;
  parent->next_tokens = tokens;
  parent->next_size = size + 1;
  return true;
}

// Goes breadth first, because a fail link points to a shallower state whose own links must be
// ready. Run it once, after the last insertion: output scores are added to what is there, so a
// second pass would count them again.
bool FillFailOutput(ContextGraph* graph) {
  if (graph == nullptr || graph->root_ == nullptr) {
    std::fprintf(stderr, "FillFailOutput error: ctx_graph or root_ is NULL\n");
    return false;
  }
  ContextState* root = graph->root_;
  root->fail = root;
  root->output = root;
  StateQueue q{static_cast<ContextState**>(SearchMalloc(sizeof(ContextState*) * 128)), 128, 0, 0};
  if (q.items == nullptr) {
    std::fprintf(stderr, "FillFailOutput error: malloc queue failed\n");
    return false;
  }
  bool ok = true;
  for (uint64_t i = 0; ok && i < root->next_size; ++i) {
    ContextState* child = root->next[i];
    if (child == nullptr) continue;
    // A single token has no shorter suffix to fall back on but the root. LinkChild would search
    // the root's children and find this very state.
    child->fail = root;
    ok = QueuePush(&q, child);
  }
  while (ok && q.head < q.tail) {
    ContextState* u = q.items[q.head++];
    for (uint64_t i = 0; ok && i < u->next_size; ++i) {
      ContextState* c = u->next[i];
      if (c == nullptr) continue;
      LinkChild(root, u, c, u->next_tokens[i]);
      ok = QueuePush(&q, c);
    }
  }
  std::free(q.items);
  return ok;
}

ContextGraph* ContextGraphCreate(const int32_t* const* token_ids, uint64_t num_phrases,
                                 const uint64_t* phrase_token_lens, const float* scores,
                                 const char* const* phrases, const float* ac_thresholds,
                                 float context_score, float ac_threshold) {
  ContextGraph* graph = static_cast<ContextGraph*>(SearchMalloc(sizeof(ContextGraph)));
  if (graph == nullptr) {
    std::fprintf(stderr, "Malloc failed for ContextGraph\n");
    return nullptr;
  }
  graph->context_score = context_score;
  graph->ac_threshold = ac_threshold;
  graph->root_ = NewState(-1, 0);
  if (graph->root_ == nullptr) {
    std::free(graph);
    return nullptr;
  }
  if (num_phrases == 0) {
    std::fprintf(stderr, "Info: num_phrases is 0, no phrase to build\n");
    return graph;
  }
  if (token_ids == nullptr || phrase_token_lens == nullptr) {
    std::fprintf(stderr, "Error: token_ids or phrase_token_lens is NULL when num_phrases > 0\n");
    return graph;
  }
  for (uint64_t j = 0; j < num_phrases; ++j) {
    size_t keyword = static_cast<size_t>(j);
    if (phrase_token_lens[j] == 0) {
      std::fprintf(stderr, "Warning: phrase %zu has 0 token, skip\n", keyword);
      continue;
    }
    if (token_ids[j] == nullptr) {
      std::fprintf(stderr, "Warning: phrase %zu has NULL token array, skip\n", keyword);
      continue;
    }
    float score = scores != nullptr && scores[j] != 0.0f ? scores[j] : context_score;
    float threshold = ac_thresholds != nullptr && ac_thresholds[j] != 0.0f ? ac_thresholds[j] : ac_threshold;
    const char* phrase = phrases != nullptr && phrases[j] != nullptr && phrases[j][0] != '\0' ? phrases[j] : nullptr;
    // A graph without one of its keywords would spot the others as if nothing were wrong.
    if (!InsertKeyword(graph->root_, token_ids[j], phrase_token_lens[j], score, threshold, phrase, keyword)) {
      std::fprintf(stderr, "Error: phrase %zu could not be inserted whole, graph released\n", keyword);
      ContextGraphDestroy(graph);
      return nullptr;
    }
  }
  if (!FillFailOutput(graph)) {
    std::fprintf(stderr, "Error: context graph links are incomplete, graph released\n");
    ContextGraphDestroy(graph);
    return nullptr;
  }
  return graph;
}
