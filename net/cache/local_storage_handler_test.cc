// The local-storage handler: with no platform core (this platform) every
// operation logs one Warning and answers its empty result; with a core it
// answers the core's; the platform's receiver sees the handler go.
#include "net/cache/local_storage_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_test_util.h"

// The handler's source defines the channel; the tests need its name to set its levels.
ZVT_DECLARE_FLOG(LocalStorageHandler)

namespace ZVT {
namespace {

// Must stay equal to the text that logNotAvailable logs, since the tests count log entries by it.
constexpr char kNotAvailable[] =
    "[FLog::LocalStorageHandler] Not available on the current platform.";

// A core whose answers tell which operation ran with what.
class EchoCore final : public LocalStoragePlatformCore {
 public:
  bool clear() override { return note("clear"); }
  // note always returns true, so the answer is 7, which cannot be mistaken for the -1 of a handler
  // without a core.
  int64_t length() override { return note("length") ? 7 : 0; }
  LocalStorageItems getAll() override {
    note("getAll");
    return {{"k", "v"}};
  }
  std::string getItem(std::string_view key) override {
    note("getItem");
    return "item:" + std::string(key);
  }
  bool setItem(std::string_view key, std::string_view value) override {
    return note("setItem " + std::string(key) + "=" + std::string(value));
  }
  std::string key(int64_t index) override {
    note("key");
    return "key:" + std::to_string(index);
  }
  bool removeItem(std::string_view key) override { return note("removeItem " + std::string(key)); }
  std::string getSecureItem(std::string_view key) override {
    note("getSecureItem");
    return "secure:" + std::string(key);
  }
  bool setSecureItem(std::string_view key, std::string_view) override {
    // Only the key is recorded; the value is left out.
    return note("setSecureItem " + std::string(key));
  }
  bool removeSecureItem(std::string_view key) override {
    return note("removeSecureItem " + std::string(key));
  }
  bool hasItem(std::string_view key) override { return note("hasItem " + std::string(key)); }
  bool flush() override { return note("flush"); }

  // One entry for each call, in call order; a test reads it by position.
  std::vector<std::string> calls;

 private:
  // Returns true so that a bool operation can record itself and answer success in one expression.
  bool note(std::string call) {
    calls.push_back(std::move(call));
    return true;
  }
};

// Each operation, what it answers without a core, and with the echo core.
struct Operation {
  const char* name;
  // Turns whatever the operation returns into text, so that one table can hold bool, number, map
  // and string operations alike.
  std::function<std::string(ILocalStorageHandler&)> run;
  std::string withoutCore;
  std::string withCore;
};

std::string flag(bool value) { return value ? "true" : "false"; }

// The row order matters: the test with a core runs the rows in turn and then looks up one recorded
// call by its index. A new row placed before setItem shifts that index.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> table = {
      {"clear", [](ILocalStorageHandler& h) { return flag(h.clear()); }, "false", "true"},
      {"length", [](ILocalStorageHandler& h) { return std::to_string(h.length()); }, "-1", "7"},
      {"getAll",
       [](ILocalStorageHandler& h) {
         std::string out;
         // An unordered_map has no fixed order, so this text is predictable only because EchoCore
         // returns a single item. An empty map leaves the text empty, which is the answer expected
         // without a core.
         for (const auto& [key, value] : h.getAll()) out += key + "=" + value;
         return out;
       },
       "", "k=v"},
      {"getItem", [](ILocalStorageHandler& h) { return h.getItem("CookieCacheV3"); }, "",
       "item:CookieCacheV3"},
      {"setItem", [](ILocalStorageHandler& h) { return flag(h.setItem("a", "b")); }, "false",
       "true"},
      {"key", [](ILocalStorageHandler& h) { return h.key(3); }, "", "key:3"},
      {"removeItem", [](ILocalStorageHandler& h) { return flag(h.removeItem("a")); }, "false",
       "true"},
      {"getSecureItem", [](ILocalStorageHandler& h) { return h.getSecureItem("s"); }, "",
       "secure:s"},
      {"setSecureItem", [](ILocalStorageHandler& h) { return flag(h.setSecureItem("s", "x")); },
       "false", "true"},
      {"removeSecureItem", [](ILocalStorageHandler& h) { return flag(h.removeSecureItem("s")); },
       "false", "true"},
      {"hasItem", [](ILocalStorageHandler& h) { return flag(h.hasItem("a")); }, "false", "true"},
      {"flush", [](ILocalStorageHandler& h) { return flag(h.flush()); }, "false", "true"},
  };
  return table;
}

TEST(LocalStorageHandlerTest, WithoutACoreEachOperationLogsAndAnswersEmpty) {
  // Held for the whole test, so each operation below runs on the same handler.
  SubsystemHandle<ILocalStorageHandler> handler = ILocalStorageHandler::get();
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler.getName(), "ILocalStorageHandler");
  // These levels let the Warning through, whatever the channel was set to before; without that the
  // counts below could stay at zero.
  FLog::testing::ScopedChannel channel(FLog::LocalStorageHandler, 6, 3);
  FLog::testing::LogCapture log;
  EXPECT_FALSE(handler->isAvailable());
  EXPECT_EQ(log.count(kNotAvailable), 0u) << "isAvailable logs nothing";
  for (const Operation& op : operations()) {
    // Taken anew for each operation, so one that logs twice or not at all fails under its own name
    // instead of being evened out in a total.
    const size_t before = log.count(kNotAvailable);
    EXPECT_EQ(op.run(*handler), op.withoutCore) << op.name;
    EXPECT_EQ(log.count(kNotAvailable), before + 1) << op.name;
  }
  // A channel that lets no Warning through keeps quiet.
  FLog::testing::ScopedChannel quiet(FLog::LocalStorageHandler, 6, 2);
  // The capture still holds the entries of the loop above, so the check is that the count stays
  // put, not that it is zero.
  const size_t before = log.count(kNotAvailable);
  EXPECT_EQ(handler->getItem("x"), "");
  EXPECT_EQ(log.count(kNotAvailable), before);
}

TEST(LocalStorageHandlerTest, WithACoreEachOperationIsTheCoresAndTheReceiverSeesTheEnd) {
  std::shared_ptr<ILocalStorageHandlerCore> receiver;
  auto core = std::make_shared<EchoCore>();
  {
    // Acquired before the install, because installPlatformCore keeps a handle only while it runs.
    // Without this one the handler and its core would be gone before the first check.
    SubsystemHandle<ILocalStorageHandler> handler = ILocalStorageHandler::get();
    receiver = LocalStorageHandler::installPlatformCore(core);
    ASSERT_TRUE(receiver);
    // Proves the receiver's concrete type, which the static_cast after this block relies on.
    auto* typed = dynamic_cast<LocalStorageHandler::PlatformCallReceiver*>(receiver.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->handler(), handler.get());
    EXPECT_TRUE(handler->isAvailable());
    FLog::testing::LogCapture log;
    for (const Operation& op : operations()) EXPECT_EQ(op.run(*handler), op.withCore) << op.name;
    EXPECT_EQ(log.count(kNotAvailable), 0u);
    // Each of the 12 rows reached the core exactly once.
    EXPECT_EQ(core->calls.size(), operations().size());
    // Index 4 is the fifth row, after clear, length, getAll and getItem. The text also shows that
    // key and value arrive in the right order.
    EXPECT_EQ(core->calls[4], "setItem a=b");

    // A second core replaces the first.
    auto second = std::make_shared<EchoCore>();
    handler->setPlatformCore(second);
    // Goes to the second core alone: its list holds just this call, while the first core's count
    // stays at 12.
    handler->flush();
    EXPECT_EQ(second->calls, std::vector<std::string>{"flush"});
    EXPECT_EQ(core->calls.size(), operations().size());
    // The one reference left is the test's own `core`; the handler dropped its share when the
    // second core was assigned.
    EXPECT_EQ(core.use_count(), 1) << "the replaced core is released";
  }
  // The last handle went, and the handler with it: the receiver reaches
  // nothing, and the next handler starts without a core.
  auto* typed = static_cast<LocalStorageHandler::PlatformCallReceiver*>(receiver.get());
  // The receiver object itself is still alive, since the test owns it; only its weak reference has
  // gone empty.
  EXPECT_EQ(typed->handler(), nullptr);
  SubsystemHandle<ILocalStorageHandler> fresh = ILocalStorageHandler::get();
  EXPECT_FALSE(fresh->isAvailable());

  // A handler that is not the service's instance gets an empty receiver.
  LocalStorageHandler loose;
  // The core is installed all the same, so isAvailable is true; only the way back through the
  // receiver is missing.
  auto looseReceiver = loose.setPlatformCore(std::make_shared<EchoCore>());
  EXPECT_TRUE(loose.isAvailable());
  EXPECT_EQ(static_cast<LocalStorageHandler::PlatformCallReceiver*>(looseReceiver.get())->handler(),
            nullptr);
}

}  // namespace
}  // namespace ZVT
