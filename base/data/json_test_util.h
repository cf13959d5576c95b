// Test helpers of the JSON and arena tests: an arena that records every
// block it hands out, and can be told to refuse requests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>

#include "base/runtime/arena.h"

namespace ZVT::testing {

// Over the default arena. Checks that every release names a live block
// with the layout it was given, counts requests, and releases whatever is
// still live when it goes (blocks that never come back by design).
class TrackingArena final : public TVQ::Arena {
 public:
  static constexpr uint32_t kRefused = 7;

  TrackingArena() = default;
  explicit TrackingArena(bool* destroyed) : destroyed_(destroyed) {}
  ~TrackingArena() override {
    for (auto& [block, layout] : live_) {
      TVQ::Arena::getDefaultArena()->deallocate(block, layout.size, layout.alignment);
    }
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

  const char* getErrorName(uint32_t error) const override {
    return error == kRefused ? "refused by test" : TVQ::Arena::getErrorName(error);
  }
  bool isThreadSafe() const override { return false; }

  uint32_t resize(void** slot, TVQ::Layout oldLayout, TVQ::Layout newLayout,
                  TVQ::Relocator relocator) override {
    void* fresh = nullptr;
    if (newLayout.size != 0) {
      if (refuseAfter_ == 0) return kRefused;
      if (refuseAfter_ > 0) --refuseAfter_;
      fresh = TVQ::Arena::getDefaultArena()->allocate(newLayout.size, newLayout.alignment);
      live_[fresh] = newLayout;
      ++allocations_;
    }
    if (*slot != nullptr && oldLayout.size != 0) {
      auto it = live_.find(*slot);
      EXPECT_NE(it, live_.end()) << "release of a block this arena does not hold";
      if (it != live_.end()) {
        EXPECT_EQ(it->second, oldLayout) << "release with another layout";
        if (fresh != nullptr) {
          relocator(fresh, *slot,
                    oldLayout.size < newLayout.size ? oldLayout.size : newLayout.size);
        }
        TVQ::Arena::getDefaultArena()->deallocate(*slot, it->second.size, it->second.alignment);
        live_.erase(it);
        ++releases_;
      }
    }
    *slot = fresh;
    return TVQ::kArenaOk;
  }

  // Refuses every request after `count` more have been served (-1: never).
  void refuseAfter(int count) { refuseAfter_ = count; }
  size_t liveBlocks() const { return live_.size(); }
  bool holds(const void* block) const { return live_.count(const_cast<void*>(block)) != 0; }
  TVQ::Layout layoutOf(const void* block) const {
    auto it = live_.find(const_cast<void*>(block));
    return it == live_.end() ? TVQ::Layout{} : it->second;
  }
  uint64_t allocations() const { return allocations_; }
  uint64_t releases() const { return releases_; }

 private:
  std::map<void*, TVQ::Layout> live_;
  int refuseAfter_ = -1;
  uint64_t allocations_ = 0;
  uint64_t releases_ = 0;
  bool* destroyed_ = nullptr;
};

}  // namespace ZVT::testing
