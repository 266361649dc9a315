// Token table: the token map and the two symbol tables read from the same lines.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "search/keyword_line.h"
#include "search/symbol_table.h"
#include "search/token_map.h"
#include "search_test_util.h"

namespace {

// Checks the two readers of a token file against each other: LoadTokenMap fills a fixed-size map,
// LoadSymbolTable fills a pair of growing symbol tables. MapEntries and TableEntries turn both
// into Entry vectors, so one comparison covers symbols, ids and order. The readers differ on
// purpose in several cases, such as lines with one word, long symbols and ids outside 32 bits, and
// the case tables hold a separate expectation for each. Temporary files supply the lines, Capture
// collects the messages, and the allocation hook forces growth to fail.
struct Entry {
  std::string symbol;
  int32_t id;
  bool operator==(const Entry& o) const { return symbol == o.symbol && id == o.id; }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Entry;
// without it a failed comparison would print raw bytes.
void PrintTo(const Entry& e, std::ostream* os) { *os << "{\"" << e.symbol << "\", " << e.id << "}"; }

std::vector<Entry> MapEntries(const TokenMap& map) {
  std::vector<Entry> entries;
  for (uint64_t i = 0; i < map.count; ++i) entries.push_back({map.entries[i].name, map.entries[i].id});
  return entries;
}

std::vector<Entry> TableEntries(const SymbolTable* table) {
  std::vector<Entry> entries;
  for (int32_t i = 0; i < table->count; ++i) entries.push_back({table->entries[i].symbol, table->entries[i].id});
  return entries;
}

// Both tables read from one file, as the transducer does.
struct LoadedTables {
  // Room for 1024 entries, so files in these tests load without growth.
  SymbolTable* token2id = SymbolTableCreate(1024);
  SymbolTable* id2token = SymbolTableCreate(1024);
  int32_t status = 0;
  Captured messages;
  // The loader leaves the file open, so it is closed here. The load runs inside Capture, so a
  // LoadedTables must not be created inside another Capture block.
  explicit LoadedTables(const char* path) {
    FILE* file = std::fopen(path, "r");
    EXPECT_NE(file, nullptr);
    messages = Capture([&] { status = LoadSymbolTable(file, token2id, id2token); });
    std::fclose(file);
  }
  ~LoadedTables() {
    SymbolTableDestroy(token2id);
    SymbolTableDestroy(id2token);
  }
};

struct LineCase {
  const char* name;
  std::string line;
  std::vector<Entry> map;    // what the token map takes from the line
  std::vector<Entry> table;  // what each symbol table takes from it
};

// Twenty bytes pass the 15 that the map keeps of a symbol but fit a symbol table whole.
const std::string kTwentyBytes = "abcdefghijklmnopqrst";
// Passes the 255 bytes a symbol table keeps as well, so both readers have to cut it.
const std::string kLongSymbol(300, 'x');

// A line with a single word separates the readers: the map skips it, while the symbol tables store
// a blank symbol with the number that starts the word, or 0 if none does. So "12ab" gives {" ",
// 12} and "word" gives {" ", 0}. Text after the digits of an id is ignored, as in "7x". Lines of
// white space alone give neither reader an entry.
const LineCase kLineCases[] = {
    {"ThreeWords", "ab 7 third", {{"ab", 7}}, {{"ab", 7}}},
    {"BlankSymbol", " 5", {}, {{" ", 5}}},
    {"LoneWord", "word", {}, {{" ", 0}}},
    {"SecondWordNotANumber", "ab x", {}, {{" ", 0}}},
    {"LoneNumberPrefix", "12ab", {}, {{" ", 12}}},
    {"LoneNegative", "-4", {}, {{" ", -4}}},
    {"IdWithTrailingText", "ab 7x", {{"ab", 7}}, {{"ab", 7}}},
    {"TwentyByteSymbol", kTwentyBytes + " 9", {{"abcdefghijklmno", 9}}, {{kTwentyBytes, 9}}},
    {"LongLineIsOneEntry", kLongSymbol + " 4", {{std::string(15, 'x'), 4}}, {{std::string(255, 'x'), 4}}},
    {"CarriageReturn", "cr 3\r", {{"cr", 3}}, {{"cr", 3}}},
    {"BlankLine", "", {}, {}},
    {"WhiteSpaceLine", " \t \r", {}, {}},
    {"LeadingWhiteSpace", "\t  ab   8  ", {{"ab", 8}}, {{"ab", 8}}},
    {"MultiByteSymbol", "\xe4\xbd\xa0 10", {{"\xe4\xbd\xa0", 10}}, {{"\xe4\xbd\xa0", 10}}},
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class TokenTableLine : public testing::TestWithParam<LineCase> {};

TEST_P(TokenTableLine, GivesTheEntriesOfBothReaders) {
  const LineCase& c = GetParam();
  // A valid last line keeps every table non-empty.
  TempFile file(c.line + "\nend 99\n");
  std::vector<Entry> map_expected = c.map;
  map_expected.push_back({"end", 99});
  std::vector<Entry> table_expected = c.table;
  table_expected.push_back({"end", 99});

  TokenMap map{};
  // Neither 0 nor -1, so a status that was not assigned cannot pass for a result.
  int32_t status = -2;
  Captured out = Capture([&] { status = LoadTokenMap(file.path(), map.entries, &map.count); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(MapEntries(map), map_expected);
  EXPECT_EQ(out.out, "成功加载 " + std::to_string(map_expected.size()) + " 个token映射\n");

  LoadedTables tables(file.path());
  EXPECT_EQ(tables.status, 0);
  EXPECT_EQ(TableEntries(tables.token2id), table_expected);
  EXPECT_EQ(TableEntries(tables.id2token), table_expected);
  EXPECT_EQ(tables.messages.err, "");
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TokenTableLine, testing::ValuesIn(kLineCases),
                         [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(TokenTable, MapKeepsTheFirst512ValidLinesTablesTakeAll) {
  std::string text;
  // Lines t0 to t512 make 513 entries, one more than the map holds: its last is t511 at index 511,
  // while the symbol tables take t512 too.
  for (int i = 0; i < 513; ++i) text += "t" + std::to_string(i) + " " + std::to_string(i) + "\n";
  TempFile file(text);
  TokenMap map{};
  Captured out = Capture([&] { EXPECT_EQ(LoadTokenMap(file.path(), map.entries, &map.count), 0); });
  EXPECT_EQ(map.count, 512u);
  EXPECT_STREQ(map.entries[511].name, "t511");
  EXPECT_EQ(out.out, "成功加载 512 个token映射\n");

  LoadedTables tables(file.path());
  EXPECT_EQ(tables.token2id->count, 513);
  EXPECT_EQ(tables.token2id->capacity, 1024);
}

// Builds the exact text expected for an id outside 0 to 196. Lines are counted from 1 and include
// blank and skipped ones.
std::string VocabularyWarning(const std::string& path, int line, const std::string& symbol, int32_t id) {
  return "[ZELKOR_W]：token文件 " + path + " 第 " + std::to_string(line) + " 行的token \"" + symbol + "\" 的id " +
         std::to_string(id) + " 不在模型词表 0 到 196 之内，含有它的关键词无法被检测\n";
}

// One warning covers all lines that no longer fit; line is the first valid one that was left out.
std::string OverflowWarning(const std::string& path, int line) {
  return "[ZELKOR_W]：token文件 " + path + " 从第 " + std::to_string(line) +
         " 行起的token超出token映射上限 512 个，关键词无法使用它们\n";
}

// What both readers take from one file and what they print.
struct TokenSnapshot {
  std::vector<Entry> map;
  int32_t map_status;
  Captured map_messages;
  std::vector<Entry> table;
  int32_t table_status;
  std::string table_err;
  // Compares contents, statuses and messages, so one equality check shows that two inputs read
  // alike. For the symbol tables only the standard error text is held.
  bool operator==(const TokenSnapshot& o) const {
    return map == o.map && map_status == o.map_status && map_messages.out == o.map_messages.out &&
           map_messages.err == o.map_messages.err && table == o.table && table_status == o.table_status &&
           table_err == o.table_err;
  }
};

void PrintTo(const TokenSnapshot& s, std::ostream* os) {
  *os << s.map.size() << " map entries, " << s.table.size() << " table entries, warnings "
      << testing::PrintToString(s.map_messages.err);
}

// Read from the path given, so that messages naming the file compare equal.
TokenSnapshot ReadTokenTable(const std::string& content, const char* path) {
  // Replaces what the file held before, which lets one TempFile serve many inputs under the same
  // name.
  FILE* file = std::fopen(path, "wb");
  EXPECT_NE(file, nullptr);
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
  TokenSnapshot s;
  TokenMap map{};
  s.map_messages = Capture([&] { s.map_status = LoadTokenMap(path, map.entries, &map.count); });
  s.map = MapEntries(map);
  LoadedTables tables(path);
  s.table = TableEntries(tables.token2id);
  // The snapshot stores one symbol table, so the other is checked against it here.
  EXPECT_EQ(TableEntries(tables.id2token), s.table);
  s.table_status = tables.status;
  s.table_err = tables.messages.err;
  return s;
}

// Carriage returns, alone or before newlines, end lines as newlines do: no symbol keeps one, and the
// warnings name the same lines.
TEST(TokenTable, EveryLineEndReadsLikeANewline) {
  // The fixture has 12 entries on 12 lines. The added lines are an empty one (13), one of spaces
  // (14), "lone" (15), "big 300" (16) and "last 12" (17).
  const std::string text = ReadWholeFile(DataPath("tokens_small.txt")) + "\n  \nlone\nbig 300\nlast 12\n";
  TempFile file("");
  const TokenSnapshot lf = ReadTokenTable(text, file.path());
  // The map takes 12 + 2 entries. The symbol tables also take "lone" as a blank symbol with id 0,
  // which makes 15 and puts it at index 12.
  ASSERT_EQ(lf.map.size(), 14u);
  EXPECT_EQ(lf.map.back(), (Entry{"last", 12}));
  EXPECT_EQ(lf.table.size(), 15u);
  EXPECT_EQ(lf.table[12], (Entry{" ", 0}));
  EXPECT_EQ(lf.map_messages.err, VocabularyWarning(file.path(), 16, "big", 300));
  for (const std::string& end : OtherLineEnds()) {
    EXPECT_EQ(ReadTokenTable(WithLineEnds(text, end), file.path()), lf) << testing::PrintToString(end);
  }
  // All three line ends mixed in one file still separate three entries.
  EXPECT_EQ(ReadTokenTable("a 1\r\nb 2\rc 3\n", file.path()), ReadTokenTable("a 1\nb 2\nc 3\n", file.path()));
}

// n valid lines "t<i> <i % 197>", every id in the vocabulary.
std::string ValidLines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "t" + std::to_string(i) + " " + std::to_string(i % 197) + "\n";
  return text;
}

// One file text with what the map keeps, what the symbol tables keep and the warnings in the order
// they are printed. The two counts differ where the map skips a line or is full.
struct WarningCase {
  const char* name;
  std::string text;
  size_t map_count;     // entries the map keeps
  Entry last;           // the last of them
  size_t table_count;   // entries each symbol table keeps
  // Warnings as (line, symbol, id); an empty symbol stands for the line past the map's capacity.
  std::vector<std::tuple<int, std::string, int32_t>> warnings;
};

const WarningCase kWarningCases[] = {
    {"EdgesOfTheVocabulary", "a 0\nb 196\n", 2, {"b", 196}, 2, {}},
    {"IdPastTheVocabulary", "a 0\nb 197\nc 5\n", 3, {"c", 5}, 3, {{2, "b", 197}}},
    {"NegativeId", "\n\nneg -1\n", 1, {"neg", -1}, 1, {{3, "neg", -1}}},
    {"LongSymbolNamedAsTheMapKeepsIt", kTwentyBytes + " 400\n", 1, {"abcdefghijklmno", 400}, 1,
     {{1, "abcdefghijklmno", 400}}},
    {"LinesTheMapSkipsAreNotWarned", " 300\nlone\nok 3\n", 1, {"ok", 3}, 3, {}},
    {"Exactly512", ValidLines(512), 512, {"t511", 511 % 197}, 512, {}},
    {"Past512", ValidLines(512) + "\nlone\nx 5\ny 6\n", 512, {"t511", 511 % 197}, 515, {{515, "", 0}}},
    {"OutOfRangeAndPast512", "big 999\n" + ValidLines(511) + "more 1\n", 512, {"t510", 510 % 197}, 513,
     {{1, "big", 999}, {513, "", 0}}},
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class TokenTableWarning : public testing::TestWithParam<WarningCase> {};

// Ids the model cannot score and entries past the map's capacity are named on standard error with the
// file and line; what the readers keep and print otherwise is as without the warnings.
TEST_P(TokenTableWarning, NamesTheFileAndLineAndChangesNothingElse) {
  const WarningCase& c = GetParam();
  TempFile file("");
  const TokenSnapshot s = ReadTokenTable(c.text, file.path());
  std::string expected;
  // Warnings are joined in order, so the comparison below also catches an extra, missing or
  // misplaced one.
  for (const auto& [line, symbol, id] : c.warnings) {
    expected += symbol.empty() ? OverflowWarning(file.path(), line) : VocabularyWarning(file.path(), line, symbol, id);
  }
  EXPECT_EQ(s.map_messages.err, expected);
  EXPECT_EQ(s.map_status, 0);
  EXPECT_EQ(s.map_messages.out, "成功加载 " + std::to_string(c.map_count) + " 个token映射\n");
  ASSERT_EQ(s.map.size(), c.map_count);
  EXPECT_EQ(s.map.back(), c.last);
  EXPECT_EQ(s.table_status, 0);
  EXPECT_EQ(s.table.size(), c.table_count);
  EXPECT_EQ(s.table_err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenTableWarning, testing::ValuesIn(kWarningCases),
                         [](const testing::TestParamInfo<WarningCase>& info) { return info.param.name; });

TEST(TokenTable, FirstMatchWinsForDuplicates) {
  // "d" has two ids and id 4 has two symbols, so the lookups by symbol and by id each face a
  // duplicate.
  TempFile file("d 3\nd 9\ne 4\nf 4\n");
  TokenMap map{};
  Capture([&] { LoadTokenMap(file.path(), map.entries, &map.count); });
  EXPECT_EQ(TokenMapFindId(map.entries, map.count, "d"), 3);
  EXPECT_EQ(TokenMapFindId(map.entries, map.count, "nope"), kUnknownTokenId);

  LoadedTables tables(file.path());
  EXPECT_EQ(SymbolTableFindBySymbol(tables.token2id, "d"), 3);
  const SymbolTableEntry* four = SymbolTableFindById(tables.id2token, 4);
  ASSERT_NE(four, nullptr);
  EXPECT_STREQ(four->symbol, "e");
  EXPECT_EQ(SymbolTableFindById(tables.id2token, 5), nullptr);
  EXPECT_EQ(SymbolTableFindBySymbol(tables.token2id, "nope"), -1);
}

TEST(TokenTable, MissingFileFailsAndKeepsTheCount) {
  TokenMap map{};
  // A marker value: the failed open must return before the count is reset.
  map.count = 77;
  Captured out = Capture([&] { EXPECT_EQ(LoadTokenMap("/nonexistent/tokens.txt", map.entries, &map.count), -1); });
  EXPECT_EQ(out.out, "错误：无法打开token文件 /nonexistent/tokens.txt\n");
  EXPECT_EQ(map.count, 77u);
}

TEST(TokenTable, TableWithoutValidEntryFails) {
  // The symbol tables would accept "lone" as a blank symbol, so their half of the test uses an
  // empty file instead.
  TempFile file("\n   \nlone\n");
  TokenMap map{};
  Captured out = Capture([&] { EXPECT_EQ(LoadTokenMap(file.path(), map.entries, &map.count), -1); });
  EXPECT_EQ(out.out, std::string("错误：token文件 ") + file.path() + " 中没有有效的token\n");
  // Unlike with a missing file, the count has been written here, as reading did take place.
  EXPECT_EQ(map.count, 0u);

  TempFile empty("");
  LoadedTables tables(empty.path());
  EXPECT_EQ(tables.status, -1);
  EXPECT_EQ(tables.messages.err, "Error: the token table holds no token\n");
  EXPECT_EQ(tables.token2id->count, 0);
  EXPECT_EQ(SymbolTableFindById(tables.id2token, 0), nullptr);
}

TEST(TokenTable, UnreadableFileFails) {
  // A directory opens for reading but every read fails.
  std::string dir = testing::TempDir();
  TokenMap map{};
  Captured out = Capture([&] { EXPECT_EQ(LoadTokenMap(dir.c_str(), map.entries, &map.count), -1); });
  EXPECT_EQ(out.out, "错误：读取token文件失败 " + dir + "\n");

  LoadedTables tables(dir.c_str());
  EXPECT_EQ(tables.status, -1);
  // A read error has its own message, so it is not mistaken for a table without tokens.
  EXPECT_EQ(tables.messages.err, "Error: file read error\n");
}

TEST(TokenTable, IdOutsideInt32IsRefused) {
  // The id does not fit 32 bits. The map drops that line and still succeeds with "ab", whereas the
  // symbol tables stop with an error, keeping what they had read before it.
  TempFile file("ab 7\nbig 99999999999\n");
  TokenMap map{};
  Capture([&] { EXPECT_EQ(LoadTokenMap(file.path(), map.entries, &map.count), 0); });
  EXPECT_EQ(MapEntries(map), (std::vector<Entry>{{"ab", 7}}));

  LoadedTables tables(file.path());
  EXPECT_EQ(tables.status, -1);
  EXPECT_EQ(tables.messages.err, "Error: big 99999999999\n");
  EXPECT_EQ(TableEntries(tables.token2id), (std::vector<Entry>{{"ab", 7}}));
}

TEST(SymbolTable, LoaderRejectsMissingArguments) {
  SymbolTable* table = SymbolTableCreate(4);
  // A missing second table is as invalid as a missing file; the call further down leaves out the
  // first table.
  Captured out = Capture([&] { EXPECT_EQ(LoadSymbolTable(nullptr, table, nullptr), -1); });
  EXPECT_EQ(out.err, "Error: invalid parameters\n");
  TempFile file("a 1\n");
  FILE* f = std::fopen(file.path(), "r");
  out = Capture([&] { EXPECT_EQ(LoadSymbolTable(f, nullptr, table), -1); });
  EXPECT_EQ(out.err, "Error: invalid parameters\n");
  std::fclose(f);
  SymbolTableDestroy(table);
  SymbolTableDestroy(nullptr);
}

TEST(SymbolTable, GrowsByDoubling) {
  SymbolTable* table = SymbolTableCreate(1024);
  // Entry 1025 exceeds the 1024 reserved and doubles the capacity to 2048. The repeated symbol "s"
  // shows that adding does not reject duplicates.
  for (int32_t i = 0; i < 1025; ++i) ASSERT_EQ(SymbolTableAdd(table, "s", i), 0);
  EXPECT_EQ(table->count, 1025);
  EXPECT_EQ(table->capacity, 2048);
  EXPECT_EQ(SymbolTableAdd(nullptr, "s", 1), -1);
  EXPECT_EQ(SymbolTableAdd(table, nullptr, 1), -1);
  SymbolTableDestroy(table);
  EXPECT_EQ(SymbolTableCreate(-1), nullptr);
}

TEST(SymbolTable, CreateFailsWholeWhenEntriesCannotBeReserved) {
  AllocationFailureGuard guard;
  // The first request succeeds and the second fails, so creation has to give back what it already
  // holds and return null.
  SearchFailNthAllocation(2);
  EXPECT_EQ(SymbolTableCreate(1024), nullptr);
}

TEST(SymbolTable, GrowthFailureKeepsEntriesAndReportsTheTable) {
  AllocationFailureGuard guard;
  TempFile file("a 1\nb 2\n");
  // "a" fits both tables in each case. With capacities 1 and 2, "b" needs growth in the first
  // table; with 2 and 1 it enters the first and needs growth in the second. The message tells
  // which table failed.
  struct Case {
    int32_t first_capacity, second_capacity;
    const char* message;
  } cases[] = {
      {1, 2, "Error: failed to insert token 'b'\n"},
      {2, 1, "Error: failed to insert to id2token\n"},
  };
  for (const Case& c : cases) {
    SymbolTable* first = SymbolTableCreate(c.first_capacity);
    SymbolTable* second = SymbolTableCreate(c.second_capacity);
    FILE* f = std::fopen(file.path(), "r");
    // Armed after the tables and the file exist, so the first request counted is the one for
    // growth.
    SearchFailNthAllocation(1);
    Captured out = Capture([&] { EXPECT_EQ(LoadSymbolTable(f, first, second), -1); });
    SearchFailNthAllocation(0);
    std::fclose(f);
    EXPECT_EQ(out.err, c.message);
    // A failed growth must leave the capacity as it was, or later additions would write past the
    // reserved entries.
    EXPECT_EQ(first->capacity, c.first_capacity);
    EXPECT_EQ(second->capacity, c.second_capacity);
    EXPECT_EQ(TableEntries(second).front(), (Entry{"a", 1}));
    SymbolTableDestroy(first);
    SymbolTableDestroy(second);
  }
}

TEST(TrimWhitespace, RemovesBothEndsAndKeepsMultiByteText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b \t\r\n", "a b"}, {"\t\n\v\f\r ", ""}, {"", ""}, {"\xe4\xbd\xa0 ", "\xe4\xbd\xa0"}, {"x", "x"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    // Trimming works in place on the string's buffer, and the std::string keeps its old size. The
    // result is therefore read through c_str() up to the terminator instead of comparing the
    // strings.
    TrimWhitespace(text.data());
    EXPECT_STREQ(text.c_str(), c.out) << '"' << c.in << '"';
    std::string checked = c.in;
    TrimWhitespaceChecked(checked.data());
    EXPECT_STREQ(checked.c_str(), c.out);
  }
  // Both variants must accept null without touching memory.
  TrimWhitespace(nullptr);
  TrimWhitespaceChecked(nullptr);
}

}  // namespace
