// A JSON document as plain values, read by our own small parser. Allocation failure while reading
// surfaces as std::bad_alloc from the parse itself and releasing a document never allocates, so an
// exhausted heap fails the call instead of ending the process (a bad_alloc raised by a destructor
// during unwinding would end it).
// A document's values live in memory pages of its own, mapped while it is read and unmapped whole
// with it: a graph text's document is over a megabyte and lives only while the text is checked, and
// in the C library's heap it would leave that much in holes between what was made meanwhile.
#ifndef ORVEL_ZELKOR_RUNTIME_JSON_VALUE_H
#define ORVEL_ZELKOR_RUNTIME_JSON_VALUE_H

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::runtime {

class JsonValue {
 public:
  using allocator_type = std::pmr::polymorphic_allocator<char>;
  explicit JsonValue(const allocator_type& memory) : key_(memory), text_(memory), items_(memory) {}
  JsonValue(JsonValue&& other, const allocator_type& memory)
      : key_(std::move(other.key_), memory),
        text_(std::move(other.text_), memory),
        bits_(other.bits_),
        items_(std::move(other.items_), memory),
        kind_(other.kind_) {}
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(JsonValue&&) = default;

  enum class Kind : uint8_t { kNull, kBoolean, kSigned, kUnsigned, kFloat, kString, kArray, kObject };

  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_string() const { return kind_ == Kind::kString; }
  // Non-negative integers are unsigned; negative ones signed; both are integers.
  bool is_number_unsigned() const { return kind_ == Kind::kUnsigned; }
  bool is_number_integer() const { return kind_ == Kind::kSigned || kind_ == Kind::kUnsigned; }
  std::string_view text() const { return text_; }
  uint64_t unsigned_value() const { return kind_ == Kind::kUnsigned ? bits_ : 0; }
  int64_t signed_value() const { return is_number_integer() ? static_cast<int64_t>(bits_) : 0; }

  // Elements of an array, or members of an object (each with its key()).
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const JsonValue& operator[](size_t i) const { return items_[i]; }
  std::pmr::vector<JsonValue>::const_iterator begin() const { return items_.begin(); }
  std::pmr::vector<JsonValue>::const_iterator end() const { return items_.end(); }
  std::string_view key() const { return key_; }
  // The member named key (the last one when a key repeats), or nullptr.
  const JsonValue* find(const char* key) const;

 private:
  friend class JsonReader;
  std::pmr::string key_;   // as a member of an object
  std::pmr::string text_;  // a string's characters
  uint64_t bits_ = 0;      // an integer's value, as two's complement when signed
  std::pmr::vector<JsonValue> items_;  // sized exactly
  Kind kind_ = Kind::kNull;
};

class JsonDocument {
 public:
  JsonDocument();
  ~JsonDocument();
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  const JsonValue& root() const;

 private:
  friend class JsonReader;
  struct Pages;
  std::unique_ptr<Pages> pages_;
};

// Throws RuntimeError("malformed JSON: <what> at byte <offset>") for text that is not one JSON
// value (nesting deeper than 64 included); std::bad_alloc when memory runs out.
JsonDocument ParseJson(const char* text);

}  // namespace zelkor::runtime

#endif
