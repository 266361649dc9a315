#pragma once
// The status of a network whose steps may fail, be reported and be passed over (the network goes
// on with zero values): the first such failure, or success.
#include <cstdint>

#include "ops/ops_status.h"

class FirstFailure {
 public:
  void note(std::int64_t status) {
    if (status_ == kOpOk) {
      status_ = status;
    }
  }
  std::int64_t status() const { return status_; }

 private:
  std::int64_t status_ = kOpOk;
};
