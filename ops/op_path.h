#pragma once
// Which form the operators run: the vector bodies (the default) or their scalar forms, kept as
// the bit-exact reference. The choice belongs to the calling thread, so a test can run both forms
// of any operator through its ordinary entry point without touching other threads.
enum class OpPath { kVector, kScalar };

OpPath op_path();

// Sets the calling thread's form for the holder's lifetime.
class ScopedOpPath {
 public:
  explicit ScopedOpPath(OpPath path);
  ~ScopedOpPath();
  ScopedOpPath(const ScopedOpPath&) = delete;
  ScopedOpPath& operator=(const ScopedOpPath&) = delete;

 private:
  OpPath saved_;
};
