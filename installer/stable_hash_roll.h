// ZVT::StableHashRoll: the installer's chooser of staged flag rollouts. A key
// is selected when the MD5 digest of a fixed prefix and the key, its last 16
// hexadecimal digits read as a number, leaves a remainder below
// StableHashRollPercentTrue when divided by 100. The same prefix and key
// always give the same answer; the installer uses the run's analytics session
// id as prefix, so the selection is stable within a run and independent
// between runs.
#pragma once

#include <string>

#include "base/flags/rollout.h"

namespace ZVT {

class StableHashRoll final : public FLog::VariantGroupChooser {
 public:
  explicit StableHashRoll(std::string&& prefix) : prefix_(std::move(prefix)) {}

  // Reads the percentage when called.
  bool roll(const std::string& key) override;

 private:
  std::string prefix_;
};

}  // namespace ZVT
