// Context graph: build, fail and output links, token steps and matches.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "search/context_graph.h"
#include "search_test_util.h"

namespace {

using Path = std::vector<int32_t>;

// One keyword as the tests write it. The constructor is not explicit, so braces such as {{1, 2}}
// turn into a spec with score 1.0, threshold 0.25 and an empty phrase.
struct KeywordSpec {
  KeywordSpec(Path t, float s = 1.0f, float h = 0.25f, std::string p = "")
      : tokens(std::move(t)), score(s), threshold(h), phrase(std::move(p)) {}
  // Needed by std::vector<KeywordSpec> specs(n) in the random test, which creates the elements
  // first and fills them in afterwards.
  KeywordSpec() : KeywordSpec(Path{}) {}
  Path tokens;
  float score;
  float threshold;
  std::string phrase;
};

// Owns a graph built from specs (context score 1.0, threshold 0.25 unless given).
struct Graph {
  ContextGraph* graph = nullptr;
  // What was printed while the graph was built. The tests compare messages.err with it, and the
  // allocation sweep reads from it which keyword was dropped.
  Captured messages;

  // Splits the specs into the parallel arrays ContextGraphCreate takes, index i being keyword i in
  // each. The id and phrase pointers borrow from specs, which has to live only until the
  // constructor returns, so the tests rely on the graph not pointing into it later.
  explicit Graph(const std::vector<KeywordSpec>& specs, float context_score = 1.0f, float ac_threshold = 0.25f) {
    std::vector<const int32_t*> ids;
    std::vector<uint64_t> lens;
    std::vector<float> scores, thresholds;
    std::vector<const char*> phrases;
    for (const KeywordSpec& k : specs) {
      ids.push_back(k.tokens.data());
      lens.push_back(k.tokens.size());
      scores.push_back(k.score);
      thresholds.push_back(k.threshold);
      phrases.push_back(k.phrase.c_str());
    }
    messages = Capture([&] {
      graph = ContextGraphCreate(ids.data(), specs.size(), lens.data(), scores.data(), phrases.data(),
                                 thresholds.data(), context_score, ac_threshold);
    });
  }
  // Also runs with a null graph, when the sweep makes creation fail, so the tests rely on
  // ContextGraphDestroy accepting null.
  ~Graph() { ContextGraphDestroy(graph); }
  // The graph is owned by a raw pointer; a copy would destroy it a second time.
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  ContextState* root() const { return graph->root_; }
  // Walks child links only, never fail links. With the one keyword 1 2 3, At({1, 2}) is the inner
  // state and At({2}) is null; the empty path gives the root.
  ContextState* At(const Path& path) const {
    ContextState* s = graph->root_;
    for (int32_t t : path) {
      int64_t i = ContextStateFindChild(s->next_tokens, s->next_size, t);
      if (i < 0) return nullptr;
      // next_tokens and next are parallel arrays, so the index of the token is also the index of
      // its child.
      s = s->next[i];
    }
    return s;
  }
};

// Every state by its token path, root as the empty path.
void CollectStates(ContextState* s, Path& path, std::map<Path, ContextState*>* states) {
  (*states)[path] = s;
  // Follows next alone, which forms a tree. Following fail or output would visit states twice and
  // not end at the root, whose fail is itself.
  for (uint64_t i = 0; i < s->next_size; ++i) {
    // One path buffer serves the whole recursion; the pop below must undo this push before the
    // next sibling is visited.
    path.push_back(s->next_tokens[i]);
    CollectStates(s->next[i], path, states);
    path.pop_back();
  }
}

// The map is ordered by path, so two graphs list their states in the same order even if their
// children were inserted in a different one. The root counts as a state: one keyword 1 2 gives
// three.
std::map<Path, ContextState*> States(const ContextGraph* g) {
  std::map<Path, ContextState*> states;
  Path path;
  CollectStates(g->root_, path, &states);
  return states;
}

// Looks the pointer up without dereferencing it. A link to a state that cannot be reached from the
// root shows as "foreign" and makes the two descriptions differ.
std::string Name(const std::map<const ContextState*, std::string>& names, const ContextState* s) {
  if (s == nullptr) return "none";
  auto it = names.find(s);
  return it == names.end() ? "foreign" : it->second;
}

// A text form of the whole graph: every field of every state, links by the path of their target.
std::string Describe(const ContextGraph* g) {
  if (g == nullptr) return "no graph";
  std::map<Path, ContextState*> states = States(g);
  std::map<const ContextState*, std::string> names;
  // All names have to exist before a line is printed, because a fail or output link may point to a
  // state that comes later in path order.
  for (const auto& [path, s] : states) {
    std::string name = "[";
    for (int32_t t : path) name += std::to_string(t) + " ";
    names[s] = name + "]";
  }
  std::string text;
  // snprintf cuts a longer line, and the links at its end would be lost from the comparison. The
  // specs described here have short paths and phrases of one letter at most.
  char line[512];
  for (const auto& [path, s] : states) {
    std::snprintf(line, sizeof(line), "%s tok=%d ts=%g ns=%g os=%g lv=%d th=%g end=%d ph=%s fail=%s out=%s\n",
                  names[s].c_str(), s->token, s->token_score, s->node_score, s->output_score, s->level,
                  s->ac_threshold, s->is_end, s->phrase ? s->phrase : "(none)", Name(names, s->fail).c_str(),
                  Name(names, s->output).c_str());
    text += line;
  }
  return text;
}

TEST(ContextGraphBuild, SharedPrefixTakesTheLargerScore) {
  Graph g({{{5, 6}, 1.0f}, {{5, 7}, 2.0f}});
  EXPECT_EQ(g.At({5})->token_score, 2.0f);
  EXPECT_EQ(g.At({5})->node_score, 2.0f);
  // State 5 6 got 1 + 1 = 2 when it was inserted. Raising token 5 to 2.0 for the second keyword
  // does not recompute it to 3, while 5 7, inserted afterwards, gets 2 + 2 = 4.
  EXPECT_EQ(g.At({5, 6})->node_score, 2.0f);
  EXPECT_EQ(g.At({5, 7})->node_score, 4.0f);
  EXPECT_EQ(g.At({5, 7})->level, 2);
  EXPECT_EQ(g.root()->next_size, 1u);
}

// The second keyword adds no state; it replaces the threshold and the phrase of the existing end.
// Its empty phrase clears "first" to null, and its scores give 2 + 2 = 4 for the output.
TEST(ContextGraphBuild, SameSequenceTwiceTakesTheLaterEnd) {
  Graph g({{{1, 2}, 1.0f, 0.3f, "first"}, {{1, 2}, 2.0f, 0.4f, ""}});
  EXPECT_EQ(States(g.graph).size(), 3u);
  EXPECT_EQ(g.At({1})->token_score, 2.0f);
  EXPECT_EQ(g.At({1, 2})->token_score, 2.0f);
  EXPECT_EQ(g.At({1, 2})->output_score, 4.0f);
  EXPECT_EQ(g.At({1, 2})->phrase, nullptr);
  EXPECT_EQ(g.At({1, 2})->ac_threshold, 0.4f);

  Graph later({{{1, 2}, 1.0f, 0.3f, ""}, {{1, 2}, 1.0f, 0.3f, "second"}});
  EXPECT_STREQ(later.At({1, 2})->phrase, "second");
}

TEST(ContextGraphBuild, PrefixOfAnEarlierKeywordBecomesAnEnd) {
  Graph g({{{1, 2, 3}, 1.0f, 0.3f, "long"}, {{1, 2}, 1.0f, 0.4f, "short"}});
  ContextState* inner = g.At({1, 2});
  EXPECT_TRUE(inner->is_end);
  EXPECT_STREQ(inner->phrase, "short");
  EXPECT_EQ(inner->ac_threshold, 0.4f);
  EXPECT_EQ(inner->output_score, 2.0f);
  ContextState* outer = g.At({1, 2, 3});
  EXPECT_EQ(outer->node_score, 3.0f);
  EXPECT_EQ(outer->output_score, 3.0f);
  EXPECT_STREQ(outer->phrase, "long");
  EXPECT_EQ(outer->ac_threshold, 0.3f);
}

TEST(ContextGraphBuild, ExtendingAKeywordKeepsItsEnd) {
  Graph g({{{1, 2}}, {{1, 2, 3}}});
  EXPECT_TRUE(g.At({1, 2})->is_end);
  EXPECT_EQ(g.At({1, 2})->output_score, 2.0f);
  // State 1 is no end and has no output link, so its output score and threshold stay 0 although
  // keywords run through it.
  EXPECT_EQ(g.At({1})->output_score, 0.0f);
  EXPECT_EQ(g.At({1})->ac_threshold, 0.0f);
}

// Only exactly 0 stands for "not given". The negative score and threshold of the second keyword
// are kept as they are.
TEST(ContextGraphBuild, ZeroScoreOrThresholdTakesTheDefault) {
  Graph g({{{1}, 0.0f, 0.0f}, {{2}, -0.5f, -0.1f}}, 1.5f, 0.35f);
  EXPECT_EQ(g.At({1})->token_score, 1.5f);
  EXPECT_EQ(g.At({1})->ac_threshold, 0.35f);
  EXPECT_EQ(g.At({2})->token_score, -0.5f);
  EXPECT_EQ(g.At({2})->ac_threshold, -0.1f);
  EXPECT_EQ(g.graph->context_score, 1.5f);
  EXPECT_EQ(g.graph->ac_threshold, 0.35f);
}

TEST(ContextGraphBuild, PhraseKeepsAtMost127Bytes) {
  Graph g({{{1}, 1.0f, 0.25f, std::string(200, 'p')}});
  EXPECT_EQ(std::string(g.At({1})->phrase), std::string(127, 'p'));
}

TEST(ContextGraphBuild, KeywordsWithoutTokensAreSkipped) {
  Graph g({{{}, 1.0f, 0.25f, "empty"}, {{4}}});
  // The whole error text is compared, so the second keyword must be inserted without a message of
  // its own.
  EXPECT_EQ(g.messages.err, "Warning: phrase 0 has 0 token, skip\n");
  EXPECT_NE(g.At({4}), nullptr);

  const int32_t* ids[] = {nullptr};
  uint64_t lens[] = {2};
  ContextGraph* missing = nullptr;
  Captured out = Capture([&] { missing = ContextGraphCreate(ids, 1, lens, nullptr, nullptr, nullptr, 1.0f, 0.25f); });
  EXPECT_EQ(out.err, "Warning: phrase 0 has NULL token array, skip\n");
  // Skipping the only keyword still returns a graph, with a root that has no children.
  EXPECT_EQ(missing->root_->next_size, 0u);
  ContextGraphDestroy(missing);
}

TEST(ContextGraphBuild, NoKeywordsGiveOnlyTheRoot) {
  Graph g(std::vector<KeywordSpec>{});
  EXPECT_EQ(g.messages.err, "Info: num_phrases is 0, no phrase to build\n");
  EXPECT_EQ(g.root()->fail, g.root());
  // Null here, whereas the root's output is the root itself in the graphs with keywords of the
  // link test below.
  EXPECT_EQ(g.root()->output, nullptr);
  EXPECT_EQ(g.root()->token, -1);
  EXPECT_EQ(g.root()->next_size, 0u);

  ContextGraph* no_arrays = nullptr;
  // Missing arrays with a count of 2 are reported, yet the result is a usable graph with only a
  // root, not null.
  Captured out = Capture([&] { no_arrays = ContextGraphCreate(nullptr, 2, nullptr, nullptr, nullptr, nullptr, 1.0f, 0.25f); });
  EXPECT_EQ(out.err, "Error: token_ids or phrase_token_lens is NULL when num_phrases > 0\n");
  EXPECT_EQ(no_arrays->root_->output, nullptr);
  ContextGraphDestroy(no_arrays);
}

TEST(ContextGraphLinks, PartExamples) {
  Graph g({{{1, 2, 3}}, {{2, 3, 4}}});
  EXPECT_EQ(g.At({1, 2, 3})->fail, g.At({2, 3}));
  EXPECT_EQ(g.At({1, 2})->fail, g.At({2}));
  EXPECT_EQ(g.At({1})->fail, g.root());
  // The link pass points the root's output at the root itself; the transducer clears it later.
  EXPECT_EQ(g.root()->output, g.root());

  Graph suffix({{{1, 2}}, {{2}}});
  EXPECT_EQ(suffix.At({1, 2})->output, suffix.At({2}));
  // Own node score 1 + 1 = 2 plus the output score 1 of the keyword 2 that ends at the same place.
  EXPECT_EQ(suffix.At({1, 2})->output_score, 3.0f);
  EXPECT_EQ(suffix.At({1})->output, nullptr);
  EXPECT_EQ(suffix.At({2})->output, nullptr);
}

TEST(ContextGraphStep, PartExamples) {
  Graph g({{{1, 2, 3}}, {{2, 3, 4}}});
  // State 1 2 3 has no child 4, so the step goes through its fail state 2 3 to 2 3 4. The score is
  // the node score difference 3 - 3 plus the output score 3.
  ContextStep step = ContextGraphForwardOneStep(g.graph, g.At({1, 2, 3}), 4, true);
  EXPECT_EQ(step.next_state, g.At({2, 3, 4}));
  EXPECT_EQ(step.score, 3.0f);
  EXPECT_EQ(step.matched_state, g.At({2, 3, 4}));

  step = ContextGraphForwardOneStep(g.graph, g.root(), 9, true);
  EXPECT_EQ(step.score, 0.0f);
  EXPECT_EQ(step.next_state, g.root());

  // Falling back to the root takes back all that was earned on the way: 0 - 3.
  step = ContextGraphForwardOneStep(g.graph, g.At({1, 2, 3}), 9, true);
  EXPECT_EQ(step.score, -3.0f);
  EXPECT_EQ(step.next_state, g.root());

  step = ContextGraphForwardOneStep(g.graph, g.At({1, 2}), 1, true);
  EXPECT_EQ(step.next_state, g.At({1}));
  // Token 1 restarts at the root's child: its node score 1 minus the 2 of the state left behind.
  EXPECT_EQ(step.score, -1.0f);
  EXPECT_EQ(step.matched_state, nullptr);
}

TEST(ContextGraphStep, IntoAnEndStateStrictAndNot) {
  Graph g({{{1, 2}}});
  ContextState* end = g.At({1, 2});
  ASSERT_EQ(end->output_score, 2.0f);
  ContextStep strict = ContextGraphForwardOneStep(g.graph, g.At({1}), 2, true);
  // Token score 1 plus output score 2. The non-strict step below also subtracts the end's node
  // score 2, because it goes back to the root: 1 + 2 - 2 = 1.
  EXPECT_EQ(strict.score, 3.0f);
  EXPECT_EQ(strict.next_state, end);
  EXPECT_EQ(strict.matched_state, end);
  ContextStep loose = ContextGraphForwardOneStep(g.graph, g.At({1}), 2, false);
  EXPECT_EQ(loose.score, 1.0f);
  EXPECT_EQ(loose.next_state, g.root());
  EXPECT_EQ(loose.matched_state, end);
  // Non-strict steps into states without output score behave like strict ones.
  ContextStep plain = ContextGraphForwardOneStep(g.graph, g.root(), 1, false);
  EXPECT_EQ(plain.next_state, g.At({1}));
  EXPECT_EQ(plain.score, 1.0f);
}

TEST(ContextGraphStep, NonStrictThroughAnOutputLink) {
  Graph g({{{1, 2, 3}}, {{2}}});
  // State 1 2 is no end; its output is the state of 2 (node score 1), its own node score 2.
  ContextState* inner = g.At({1, 2});
  ASSERT_EQ(inner->output, g.At({2}));
  ContextStep step = ContextGraphForwardOneStep(g.graph, g.At({1}), 2, false);
  // Token score plus output score minus the node score of the state stepped into, not that of the
  // shorter keyword matched, which would give 1 + 1 - 1 = 1 instead of 0.
  EXPECT_EQ(step.score, 1.0f + 1.0f - 2.0f);
  EXPECT_EQ(step.next_state, g.root());
  EXPECT_EQ(step.matched_state, g.At({2}));

  // A state with an output score but nothing to match is reported.
  g.At({1})->output_score = 0.5f;
  Captured out = Capture([&] { step = ContextGraphForwardOneStep(g.graph, g.root(), 1, false); });
  EXPECT_EQ(out.err, "Warning: Non-strict mode enabled but output_state is NULL (token=1)\n");
  EXPECT_EQ(step.next_state, g.root());
  // The token score alone. With the output score added and the node score taken off it would be 1
  // + 0.5 - 1 = 0.5.
  EXPECT_EQ(step.score, 1.0f);
}

TEST(ContextGraphMatch, ReportsEndOrOutput) {
  Graph g({{{1, 2, 3}}, {{2}}});
  ContextMatch m = ContextGraphIsMatched(g.graph, g.At({1, 2}));
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.state, g.At({2}));
  // The level belongs to the keyword reported, 2, and not to the path 1 2, whose own level is 2.
  EXPECT_EQ(m.state->level, 1);
  m = ContextGraphIsMatched(g.graph, g.At({1, 2, 3}));
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.state, g.At({1, 2, 3}));
  m = ContextGraphIsMatched(nullptr, g.At({1}));
  EXPECT_FALSE(m.matched);
  EXPECT_EQ(m.state, nullptr);
  m = ContextGraphIsMatched(g.graph, g.root());
  EXPECT_TRUE(m.matched);
  // The root matches because the link pass made it its own output; a caller that does not want
  // this has to clear that link first.
  EXPECT_EQ(m.state, g.root());

  ContextFinal f = ContextGraphFinalize(g.graph, g.At({1, 2, 3}));
  EXPECT_EQ(f.score, 3.0f);
  EXPECT_EQ(f.state, g.At({1, 2, 3}));
  EXPECT_EQ(ContextGraphGetRoot(g.graph), g.root());
}

TEST(ContextGraphMatch, MissingArgumentsAreReported) {
  Graph g({KeywordSpec({1})});
  // Each call checks its own return value, and the loop below checks the message. The step's entry
  // holds only the start of its message, since pointer values follow; the full text is compared at
  // the end.
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { EXPECT_EQ(ContextGraphIsMatched(g.graph, nullptr).state, nullptr); },
       "Invalid input for ContextGraphIsMatched\n"},
      {[&] { EXPECT_EQ(ContextGraphGetRoot(nullptr), nullptr); }, "Invalid input for ContextGraphGetRoot\n"},
      {[&] { EXPECT_EQ(ContextGraphFinalize(g.graph, nullptr).state, nullptr); },
       "Invalid input for ContextGraphFinalize\n"},
      {[&] {
         ContextStep s = ContextGraphForwardOneStep(g.graph, nullptr, 1, true);
         EXPECT_EQ(s.next_state, nullptr);
         EXPECT_EQ(s.score, 0.0f);
       },
       "Error: Invalid input - ctx_graph="},
      {[&] { EXPECT_FALSE(AddNewNodeToNext(nullptr, g.root(), 1)); },
       "AddNewNodeToNext error: current_node or new_node is NULL\n"},
      {[&] { EXPECT_FALSE(FillFailOutput(nullptr)); }, "FillFailOutput error: ctx_graph or root_ is NULL\n"},
  };
  for (const Case& c : cases) {
    Captured out = Capture(c.call);
    EXPECT_EQ(out.err.substr(0, c.message.size()), c.message);
  }
  char expected[256];
  std::snprintf(expected, sizeof(expected), "Error: Invalid input - ctx_graph=%p, root_=%p, state=%p\n",
                static_cast<void*>(g.graph), static_cast<void*>(g.root()), nullptr);
  Captured out = Capture([&] { ContextGraphForwardOneStep(g.graph, nullptr, 1, true); });
  EXPECT_EQ(out.err, expected);
}

TEST(ContextGraphMatch, FindChildScansInOrder) {
  int32_t tokens[] = {4, 7, 4};
  // Token 4 occurs twice and the first index wins. An empty or null array gives -1.
  EXPECT_EQ(ContextStateFindChild(tokens, 3, 4), 0);
  EXPECT_EQ(ContextStateFindChild(tokens, 3, 7), 1);
  EXPECT_EQ(ContextStateFindChild(tokens, 3, 5), -1);
  EXPECT_EQ(ContextStateFindChild(tokens, 0, 4), -1);
  EXPECT_EQ(ContextStateFindChild(nullptr, 3, 4), -1);
}

// The longest proper suffix of path (at least one token) that is a state, with an optional filter.
ContextState* LongestSuffixState(const std::map<Path, ContextState*>& states, const Path& path, bool ends_only,
                                 bool proper) {
  // With proper set, path must not be empty: size() - 1 would wrap around to a huge length. A path
  // of one token gives 0, so the loop is skipped and the result is null.
  size_t longest = proper ? path.size() - 1 : path.size();
  for (size_t len = longest; len >= 1; --len) {
    auto it = states.find(Path(path.end() - len, path.end()));
    if (it != states.end() && (!ends_only || it->second->is_end)) return it->second;
  }
  return nullptr;
}

TEST(ContextGraphLinks, AgreeWithBruteForceOnRandomKeywordSets) {
  // The fixed seed makes a failing round repeatable by its number.
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    std::vector<KeywordSpec> specs(1 + random() % 6);
    for (KeywordSpec& k : specs) {
      k.tokens.resize(1 + random() % 5);
      // Three tokens and at most five per keyword make shared prefixes, suffixes inside other
      // keywords and repeated keywords frequent.
      for (int32_t& t : k.tokens) t = 1 + random() % 3;
      // Scores are 0.5, 1.0, 1.5 or 2.0, so their small sums are exact in float and can be
      // compared with EXPECT_EQ.
      k.score = 0.5f * static_cast<float>(1 + random() % 4);
    }
    Graph g(specs);
    ASSERT_NE(g.graph, nullptr);
    std::map<Path, ContextState*> states = States(g.graph);
    for (const auto& [path, s] : states) {
      if (path.empty()) continue;
      ContextState* fail = LongestSuffixState(states, path, false, true);
      // Without a suffix state, fail is the root, while output in the next check stays null.
      EXPECT_EQ(s->fail, fail != nullptr ? fail : g.root()) << "round " << round;
      EXPECT_EQ(s->output, LongestSuffixState(states, path, true, true)) << "round " << round;
      float own = s->is_end ? s->node_score : 0.0f;
      // The output state's score already includes that of its own output, so one addition covers
      // every keyword ending here.
      EXPECT_EQ(s->output_score, own + (s->output != nullptr ? s->output->output_score : 0.0f));
    }
    // Strict steps land on the longest suffix of the extended path that is a state.
    for (const auto& [path, s] : states) {
      // Token 4 occurs in no keyword, so it leads from each state back to the root.
      for (int32_t t = 1; t <= 4; ++t) {
        Path extended = path;
        extended.push_back(t);
        ContextState* next = LongestSuffixState(states, extended, false, false);
        ContextStep step = ContextGraphForwardOneStep(g.graph, s, t, true);
        EXPECT_EQ(step.next_state, next != nullptr ? next : g.root());
        if (next == nullptr) continue;
        // A direct child scores its token score, not the node score difference, as these differ
        // once a later keyword raises a shared prefix: with 5 6 at 1.0 and 5 7 at 2.0, stepping
        // from 5 to 6 gives 1, but the node scores are 2 and 2.
        float expected = (states.count(extended) ? next->token_score : next->node_score - s->node_score) +
                         next->output_score;
        EXPECT_EQ(step.score, expected);
        EXPECT_EQ(step.matched_state, next->is_end ? next : LongestSuffixState(states, extended, true, true));
      }
    }
  }
}

// Builds specs with the n-th allocation failing, for every n until the build no longer fails. A
// failing build returns no graph, never one that lacks a keyword.
void SweepAllocationFailures(const std::vector<KeywordSpec>& specs, std::set<std::string>* seen) {
  AllocationFailureGuard guard;
  Graph full(specs);
  for (int n = 1;; ++n) {
    SearchFailNthAllocation(n);
    Graph g(specs);
    SearchFailNthAllocation(0);
    const std::string& err = g.messages.err;
    if (err.empty()) {
      EXPECT_EQ(Describe(g.graph), Describe(full.graph));
      break;
    }
    for (const char* known : {"Malloc failed for ContextGraph\n", "FillFailOutput error: malloc queue failed\n",
                              "FillFailOutput error: realloc queue failed\n", "Malloc failed for ContextState phrase\n",
                              "Error: malloc failed for existing node phrase", "new_next_array failed",
                              "new_next_tokens_array failed", "Error: create new node failed"}) {
      if (err.find(known) != std::string::npos) seen->insert(known);
    }
    EXPECT_EQ(g.graph, nullptr) << n << ": " << err;
    EXPECT_TRUE(err == "Malloc failed for ContextGraph\n" || err == "Malloc failed for ContextState\n" ||
                err.find("Error: context graph links are incomplete, graph released\n") != std::string::npos ||
                err.find(" could not be inserted whole, graph released\n") != std::string::npos)
        << n << ": " << err;
  }
}

TEST(ContextGraphBuild, KeywordThatCannotBeInsertedWholeFailsTheBuild) {
  std::set<std::string> seen;
  SweepAllocationFailures({{{1, 2, 3}, 1.0f, 0.3f, "x"},
                           {{1, 2, 4, 5}, 2.0f, 0.4f, "y"},
                           {{1, 2, 3}, 1.5f, 0.5f, "z"},
                           {{2, 3}, 1.0f, 0.25f, ""},
                           {{1, 2}, 3.0f, 0.25f, "w"}},
                          &seen);
  for (const char* message : {"Malloc failed for ContextGraph\n", "FillFailOutput error: malloc queue failed\n",
                              "Malloc failed for ContextState phrase\n", "Error: malloc failed for existing node phrase",
                              "new_next_array failed", "new_next_tokens_array failed", "Error: create new node failed"}) {
    EXPECT_EQ(seen.count(message), 1u) << message;
  }
}

TEST(ContextGraphBuild, GraphWhoseLinksCannotBeSetIsReleased) {
  // More than 128 states make the link pass grow its queue.
  std::vector<KeywordSpec> specs;
  // 130 keywords of one token each give 131 states with the root.
  for (int32_t t = 0; t < 130; ++t) specs.push_back({{t}});
  std::set<std::string> seen;
  SweepAllocationFailures(specs, &seen);
  EXPECT_EQ(seen.count("FillFailOutput error: realloc queue failed\n"), 1u);
}

}  // namespace
