/*
 * Walks a tree of keyword tokens with fail links, scoring each token and reporting where a keyword
 * ends. The search feeds each non-blank token to the forward step and keeps the returned state in
 * its path; the match test later reads that state. Paths hold plain pointers into the tree, so
 * destroying the graph invalidates every state they still refer to.
 */
#include "search/context_graph.h"

#include <cstdio>
#include <cstdlib>

namespace {

ContextState* ChildWithToken(const ContextState* state, int32_t token) {
  // next_tokens and next run in parallel: the index found in one selects the child in the other.
  int64_t i = ContextStateFindChild(state->next_tokens, state->next_size, token);
  return i < 0 || state->next == nullptr ? nullptr : state->next[i];
}

// Where a step that the state itself cannot continue lands: along the fail chain, then the root.
// A state whose link pass never ran still points at itself and is treated like the end of the chain.
ContextState* FallBack(const ContextState* state, ContextState* root, int32_t token) {
  // The loop leaves out the root because the lookup after it covers the root once, including when
  // the chain ends in null or a self-link.
  for (ContextState* s = state->fail; s != nullptr && s != root; s = s->fail) {
    ContextState* child = ChildWithToken(s, token);
    if (child != nullptr) return child;
    if (s->fail == s) break;
  }
  ContextState* child = ChildWithToken(root, token);
  return child != nullptr ? child : root;
}

}  // namespace

int64_t ContextStateFindChild(const int32_t* tokens, uint64_t count, int32_t token) {
  if (tokens == nullptr) return -1;
  for (uint64_t i = 0; i < count; ++i) {
    if (tokens[i] == token) return static_cast<int64_t>(i);
  }
  return -1;
}

ContextStep ContextGraphForwardOneStep(ContextGraph* graph, ContextState* state, int32_t token, bool strict) {
  if (graph == nullptr || graph->root_ == nullptr || state == nullptr) {
    std::fprintf(stderr, "Error: Invalid input - ctx_graph=%p, root_=%p, state=%p\n",
                 static_cast<void*>(graph), graph != nullptr ? static_cast<void*>(graph->root_) : nullptr,
                 static_cast<void*>(state));
    // The null next state lets a caller notice the failure; the chunk search puts such a path at
    // the root.
    return ContextStep{0.0f, nullptr, nullptr};
  }
  ContextState* root = graph->root_;
  ContextState* next = ChildWithToken(state, token);
  float score;
  if (next != nullptr) {
    score = next->token_score;
  } else {
    next = FallBack(state, root, token);
    // Falling back swaps the old state's accumulated score for the new one's: going from
    // node_score 3 to 1 yields -2, which takes back credit for the abandoned partial keyword.
    score = next->node_score - state->node_score;
  }
  // A keyword ending at this very state takes precedence over one reached through its output link.
  ContextState* matched = next->is_end ? next : next->output;
  // Strict mode stays at the reached state even after a match, so the caller decides when to
  // restart.
  if (strict || next->output_score == 0.0f) return ContextStep{score + next->output_score, next, matched};
  if (matched == nullptr) {
    std::fprintf(stderr, "Warning: Non-strict mode enabled but output_state is NULL (token=%d)\n", token);
  }
  float reached = next->is_end ? next->node_score
                  : next->output != nullptr ? next->output->node_score
                                            : next->node_score;
  // A non-strict match returns to the root, keeping only the matched keyword's score. With score
  // 1, next at node_score 5 and its output at 3, the step gives 1 + 3 - 5 = -1.
  return ContextStep{score + reached - next->node_score, root, matched};
}

ContextMatch ContextGraphIsMatched(const ContextGraph* /*graph*/, ContextState* state) {
  if (state == nullptr) {
    std::fprintf(stderr, "Invalid input for ContextGraphIsMatched\n");
    return ContextMatch{false, nullptr};
  }
  if (state->is_end) return ContextMatch{true, state};
  if (state->output != nullptr) return ContextMatch{true, state->output};
  return ContextMatch{false, nullptr};
}

ContextState* ContextGraphGetRoot(const ContextGraph* graph) {
  if (graph == nullptr) {
    std::fprintf(stderr, "Invalid input for ContextGraphGetRoot\n");
    return nullptr;
  }
  return graph->root_;
}

ContextFinal ContextGraphFinalize(const ContextGraph* graph, ContextState* state) {
  if (graph == nullptr || state == nullptr) {
    std::fprintf(stderr, "Invalid input for ContextGraphFinalize\n");
    return ContextFinal{0.0f, nullptr};
  }
  return ContextFinal{state->output_score, state};
}

void ContextStateFree(ContextState* state) {
  if (state == nullptr) return;
  // Iterative, so that a very deep tree cannot exhaust the stack; `fail` is reused as the parent link.
  ContextState* current = state;
  while (current != nullptr) {
    if (current->next != nullptr && current->next_size > 0) {
      // next_size doubles as the cursor: children are taken last to first, and a parent is freed
      // once it reaches 0. A null child is just skipped.
      ContextState* child = current->next[--current->next_size];
      if (child != nullptr) {
        // Overwriting fail is harmless only because the whole subtree is going away; no fail link
        // may be followed from here on.
        child->fail = current;
        current = child;
      }
      continue;
    }
    // The starting state's fail was never overwritten, so it is no parent link; the walk must end
    // there.
    ContextState* parent = current == state ? nullptr : current->fail;
    std::free(current->next);
    std::free(current->next_tokens);
    std::free(current->phrase);
    std::free(current);
    current = parent;
  }
}

void ContextGraphDestroy(ContextGraph* graph) {
  if (graph == nullptr) return;
  // The states go first, since root_ can no longer be read once the graph is freed.
  ContextStateFree(graph->root_);
  std::free(graph);
}
