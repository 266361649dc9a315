// Scratch requests that cannot be met must come back as NULL under the address sanitizer too, so
// the operators' allocation-failure paths can be tested.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
