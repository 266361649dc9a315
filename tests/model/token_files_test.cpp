// The token table and the keyword file shipped in model/.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "search/keyword_table.h"

namespace {

const std::string kModelDir = std::string(ZELKOR_SOURCE_DIR) + "/model";
constexpr int kVocabulary = 197;
// Token names are kept to 15 bytes by the keyword reader's token map.
constexpr std::size_t kMaxSymbolBytes = 15;
// The keyword reader takes a line in pieces of at most 127 bytes.
constexpr std::size_t kMaxKeywordLine = 127;

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_reserved_character(const std::string& symbol) {
  return symbol.find_first_of(" \t\r:#@") != std::string::npos;
}

struct TokenTable {
  std::vector<std::string> symbols;  // by id
  std::map<std::string, int> ids;
};

TokenTable read_token_table() {
  TokenTable table;
  for (const std::string& line : read_lines(kModelDir + "/tokens.txt")) {
    const std::size_t blank = line.rfind(' ');
    EXPECT_NE(blank, std::string::npos) << line;
    if (blank == std::string::npos) continue;
    const std::string symbol = line.substr(0, blank);
    EXPECT_EQ(line.substr(blank + 1), std::to_string(table.symbols.size())) << line;
    EXPECT_TRUE(table.ids.emplace(symbol, static_cast<int>(table.symbols.size())).second)
        << "duplicate " << symbol;
    table.symbols.push_back(symbol);
  }
  return table;
}

TEST(TokenTable, ListsEveryIdOnceWithUsableSymbols) {
  const TokenTable table = read_token_table();
  ASSERT_EQ(table.symbols.size(), static_cast<std::size_t>(kVocabulary));
  EXPECT_EQ(table.symbols[0], "<blk>");
  EXPECT_EQ(table.symbols[1], "<sos/eos>");
  EXPECT_EQ(table.symbols[2], "<unk>");
  for (const std::string& symbol : table.symbols) {
    EXPECT_FALSE(symbol.empty());
    EXPECT_FALSE(has_reserved_character(symbol)) << symbol;
    EXPECT_LE(symbol.size(), kMaxSymbolBytes) << symbol;
  }
  // Phoneme units first, then fillers numbered by their id up to the end.
  int first_filler = 3;
  while (first_filler < kVocabulary && table.symbols[first_filler][0] != '<') ++first_filler;
  EXPECT_GE(first_filler - 3, 40);
  EXPECT_LE(first_filler - 3, 80);
  for (int id = first_filler; id < kVocabulary; ++id) {
    EXPECT_EQ(table.symbols[id], "<unused_" + std::to_string(id) + ">");
  }
  // Stress marks are dropped from the units.
  for (int id = 3; id < first_filler; ++id) {
    EXPECT_EQ(table.symbols[id].find("\u02c8"), std::string::npos) << table.symbols[id];
    EXPECT_EQ(table.symbols[id].find("\u02cc"), std::string::npos) << table.symbols[id];
  }
}

TEST(KeywordFile, SpellsEachKeywordWithPhonemeTokens) {
  const TokenTable table = read_token_table();
  const std::vector<std::string> lines = read_lines(kModelDir + "/keywords.txt");
  // Each keyword once or more (a further line is another spelling of it), in this order.
  const std::vector<std::string> phrases = {"alexa",   "computer", "jarvis",
                                            "smart mirror", "snowboy", "view glass"};
  ASSERT_GE(lines.size(), phrases.size());
  int id_sum = 0;
  std::size_t phrase = 0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), kMaxKeywordLine);
    const std::size_t at = line.find('@');
    ASSERT_NE(at, std::string::npos);
    if (k > 0 && phrase + 1 < phrases.size() && line.substr(at + 1) == phrases[phrase + 1]) ++phrase;
    EXPECT_EQ(line.substr(at + 1), phrases[phrase]);
    ASSERT_GT(at, 0u);
    EXPECT_EQ(line[at - 1], ' ');
    std::string tokens = line.substr(0, at);
    // Each keyword's own threshold, chosen on held-out data, is the last field: " #T", 0 < T <= 1.
    const std::size_t mark = tokens.rfind(" #");
    ASSERT_NE(mark, std::string::npos);
    const float threshold = std::stof(tokens.substr(mark + 2));
    EXPECT_GT(threshold, 0.0f);
    EXPECT_LE(threshold, 1.0f);
    tokens.resize(mark);
    // No other marker, which the reader would take out of the token list.
    EXPECT_EQ(tokens.find_first_of(":#"), std::string::npos);
    std::istringstream words(tokens);
    int count = 0;
    for (std::string token; words >> token; ++count) {
      const auto found = table.ids.find(token);
      ASSERT_NE(found, table.ids.end()) << token;
      id_sum += found->second;
      EXPECT_GE(found->second, 3) << token;
      EXPECT_NE(token.rfind("<unused_", 0), 0u) << token;
    }
    EXPECT_GE(count, 3);
  }
  EXPECT_EQ(phrase + 1, phrases.size());
  // The shipped keyword set is a verified one, so loading it prints no warning.
  EXPECT_EQ(id_sum, kVerifiedKeywordIdSums[0]);
}

}  // namespace
