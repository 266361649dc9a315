#include "runtime/json_value.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "runtime/runtime_error.h"

namespace zelkor::runtime {

// Nesting past this is refused, so reading and releasing a document stay within a small stack.
constexpr int kMaxJsonDepth = 64;

namespace {

// Memory straight from the system, given back to it when released.
class MappedPages : public std::pmr::memory_resource {
 private:
  void* do_allocate(size_t bytes, size_t) override {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  void do_deallocate(void* p, size_t bytes, size_t) override { munmap(p, bytes); }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

constexpr size_t kFirstPagesBytes = 64 * 1024;

}  // namespace

// Values are only ever added while a document is read, so they are carved in order from mapped
// chunks that grow as it grows, and all go at once with the document.
struct JsonDocument::Pages {
  MappedPages mapped;
  std::pmr::monotonic_buffer_resource values{kFirstPagesBytes, &mapped};
  JsonValue root{JsonValue::allocator_type(&values)};
};

JsonDocument::JsonDocument() : pages_(std::make_unique<Pages>()) {}
JsonDocument::~JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
const JsonValue& JsonDocument::root() const { return pages_->root; }

class JsonReader {
 public:
  explicit JsonReader(const char* text) : text_(text), at_(text) {
    const JsonValue::allocator_type memory(&document_.pages_->values);
    pending_.reserve(kMaxJsonDepth);
    for (int d = 0; d < kMaxJsonDepth; ++d) pending_.emplace_back(memory);
  }

  JsonDocument Document() {
    Value(document_.pages_->root, 0);
    SkipSpace();
    if (*at_ != '\0') Fail("text after the value");
    pending_.clear();
    return std::move(document_);
  }

 private:
  [[noreturn]] void Fail(const char* what) const {
    throw RuntimeError(std::string("malformed JSON: ") + what + " at byte " + std::to_string(at_ - text_));
  }

  void SkipSpace() {
    while (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r') ++at_;
  }

  bool Take(char c) {
    SkipSpace();
    if (*at_ != c) return false;
    ++at_;
    return true;
  }

  void Expect(char c, const char* what) {
    if (!Take(c)) Fail(what);
  }

  void Value(JsonValue& out, int depth) {
    if (depth >= kMaxJsonDepth) Fail("nesting too deep");
    SkipSpace();
    switch (*at_) {
      case '{': return Members(out, depth);
      case '[': return Elements(out, depth);
      case '"':
        out.kind_ = JsonValue::Kind::kString;
        return String(out.text_);
      case 't': return Word("true", JsonValue::Kind::kBoolean, out);
      case 'f': return Word("false", JsonValue::Kind::kBoolean, out);
      case 'n': return Word("null", JsonValue::Kind::kNull, out);
      default: return Number(out);
    }
  }

  void Word(const char* word, JsonValue::Kind kind, JsonValue& out) {
    size_t length = std::strlen(word);
    if (std::strncmp(at_, word, length) != 0) Fail("unexpected character");
    at_ += length;
    out.kind_ = kind;
  }

  // Items are read into a list kept for their depth, then moved into a list of exactly their number:
  // grown in place, the lists of a large document would hold up to twice the values they have.
  std::pmr::vector<JsonValue>& Pending(int depth) { return pending_[static_cast<size_t>(depth)]; }

  void Settle(JsonValue& out, int depth) {
    std::pmr::vector<JsonValue>& items = Pending(depth);
    out.items_.reserve(items.size());
    for (JsonValue& item : items) out.items_.push_back(std::move(item));
    items.clear();
  }

  void Members(JsonValue& out, int depth) {
    out.kind_ = JsonValue::Kind::kObject;
    ++at_;
    if (Take('}')) return;
    do {
      SkipSpace();
      if (*at_ != '"') Fail("expected a member name");
      std::pmr::vector<JsonValue>& items = Pending(depth);
      items.emplace_back();
      String(items.back().key_);
      Expect(':', "expected ':'");
      Value(items.back(), depth + 1);
    } while (Take(','));
    Expect('}', "expected ',' or '}'");
    Settle(out, depth);
  }

  void Elements(JsonValue& out, int depth) {
    out.kind_ = JsonValue::Kind::kArray;
    ++at_;
    if (Take(']')) return;
    do {
      std::pmr::vector<JsonValue>& items = Pending(depth);
      items.emplace_back();
      Value(items.back(), depth + 1);
    } while (Take(','));
    Expect(']', "expected ',' or ']'");
    Settle(out, depth);
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  uint32_t Hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = HexDigit(*at_);
      if (d < 0) Fail("bad \\u escape");
      v = v * 16 + static_cast<uint32_t>(d);
      ++at_;
    }
    return v;
  }

  static void AppendUtf8(std::pmr::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  void Escape(std::pmr::string& out) {
    char c = *at_++;
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: --at_; Fail("bad escape");
    }
    uint32_t code = Hex4();
    if (code >= 0xDC00 && code <= 0xDFFF) Fail("lone low surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (at_[0] != '\\' || at_[1] != 'u') Fail("high surrogate without its low half");
      at_ += 2;
      uint32_t low = Hex4();
      if (low < 0xDC00 || low > 0xDFFF) Fail("high surrogate without its low half");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(out, code);
  }

  void String(std::pmr::string& out) {
    ++at_;  // the opening quote
    for (;;) {
      const char* run = at_;
      while (*at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20) ++at_;
      out.append(run, static_cast<size_t>(at_ - run));
      if (*at_ == '"') {
        ++at_;
        return;
      }
      if (*at_ == '\0') Fail("unterminated string");
      if (*at_ != '\\') Fail("control character in a string");
      ++at_;
      Escape(out);
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Integers that fit 64 bits keep their value; any other number is a float, whose value no
  // reader here needs.
  void Number(JsonValue& out) {
    bool negative = *at_ == '-';
    if (negative) ++at_;
    if (!IsDigit(*at_)) Fail("unexpected character");
    bool fits = true;
    uint64_t magnitude = 0;
    if (*at_ == '0') {
      ++at_;
    } else {
      while (IsDigit(*at_)) {
        uint64_t digit = static_cast<uint64_t>(*at_++ - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) fits = false;
        if (fits) magnitude = magnitude * 10 + digit;
      }
    }
    bool integral = true;
    if (*at_ == '.') {
      ++at_;
      if (!IsDigit(*at_)) Fail("expected a digit after '.'");
      while (IsDigit(*at_)) ++at_;
      integral = false;
    }
    if (*at_ == 'e' || *at_ == 'E') {
      ++at_;
      if (*at_ == '+' || *at_ == '-') ++at_;
      if (!IsDigit(*at_)) Fail("expected a digit in the exponent");
      while (IsDigit(*at_)) ++at_;
      integral = false;
    }
    constexpr uint64_t kMostNegative = uint64_t{1} << 63;
    if (!integral || !fits || (negative && magnitude > kMostNegative)) {
      out.kind_ = JsonValue::Kind::kFloat;
    } else if (!negative) {
      out.kind_ = JsonValue::Kind::kUnsigned;
      out.bits_ = magnitude;
    } else if (magnitude == 0) {
      out.kind_ = JsonValue::Kind::kUnsigned;  // -0
    } else {
      out.kind_ = JsonValue::Kind::kSigned;
      out.bits_ = 0 - magnitude;
    }
  }

  const char* text_;
  const char* at_;
  JsonDocument document_;
  std::vector<std::pmr::vector<JsonValue>> pending_;  // by depth, in the document's pages
};

const JsonValue* JsonValue::find(const char* key) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->key_ == key) return &*it;
  }
  return nullptr;
}

JsonDocument ParseJson(const char* text) { return JsonReader(text).Document(); }

}  // namespace zelkor::runtime
