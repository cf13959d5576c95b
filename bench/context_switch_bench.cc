// The bare machine context switch: one round trip (there and back) between
// the benchmark's own stack and a fiber that does nothing but switch back.
// The reference is boost.context's fcontext switch, which keeps the same
// state (callee-saved registers, MXCSR and the x87 control word).
#include <benchmark/benchmark.h>

#include <boost/context/detail/fcontext.hpp>

#include <cstddef>

#include "base/tasks/pal.h"

namespace {

namespace ctx = boost::context::detail;

constexpr size_t kStackBytes = 64 << 10;

// A guarded stack for the fiber; usable range [base, base + size).
class BenchStack {
 public:
  BenchStack() {
    size_t size = kStackBytes;
    base_ = static_cast<char*>(STM::PAL::mapPages(&size, true));
  }
  ~BenchStack() {
    size_t size = kStackBytes;
    STM::PAL::unmapPages(base_, &size, true);
  }
  BenchStack(const BenchStack&) = delete;
  BenchStack& operator=(const BenchStack&) = delete;

  char* base() const { return base_; }
  // Usable bytes above the guard page.
  size_t size() const { return kStackBytes; }
  bool ok() const { return base_ != nullptr; }

 private:
  char* base_ = nullptr;
};

void zvtEcho(void*, STM::PAL::Transfer t) {
  for (;;) t = STM::PAL::switchContext(t.from, t.value);
}

void BM_SwitchZvt(benchmark::State& state) {
  BenchStack stack;
  if (!stack.ok()) {
    state.SkipWithError("no stack");
    return;
  }
  void* fiber = STM::PAL::makeContext(stack.base(), stack.size(), &zvtEcho, nullptr);
  void* value = nullptr;
  for (auto _ : state) {
    STM::PAL::Transfer t = STM::PAL::switchContext(fiber, value);
    fiber = t.from;
    value = t.value;
    benchmark::DoNotOptimize(value);
  }
  // The fiber stays suspended; its stack holds nothing that needs destroying.
}

void boostEcho(ctx::transfer_t t) {
  for (;;) t = ctx::jump_fcontext(t.fctx, t.data);
}

void BM_SwitchBoostFcontext(benchmark::State& state) {
  BenchStack stack;
  if (!stack.ok()) {
    state.SkipWithError("no stack");
    return;
  }
  ctx::fcontext_t fiber = ctx::make_fcontext(stack.base() + stack.size(), stack.size(), &boostEcho);
  void* value = nullptr;
  for (auto _ : state) {
    ctx::transfer_t t = ctx::jump_fcontext(fiber, value);
    fiber = t.fctx;
    value = t.data;
    benchmark::DoNotOptimize(value);
  }
}

BENCHMARK(BM_SwitchZvt)->Name("Switch/zvt");
BENCHMARK(BM_SwitchBoostFcontext)->Name("Switch/ref_boost_fcontext");

}  // namespace

BENCHMARK_MAIN();
