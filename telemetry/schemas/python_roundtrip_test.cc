// Messages built by python3-protobuf from its own modules of the schemas
// parse in the C++ classes with nothing left unknown, and serialise again to
// the same bytes.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/data/hex_base64.h"
#include "platform/test_program.h"
#include "telemetry/schemas/wire_test_util.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using ZVT::Telemetry::testing::hexOf;

TEST(SchemaPython, PythonMessagesComeBackByteEqual) {
  const auto result = ZVT::platform::testing::runProgram(
      {ZVT_SCHEMA_PYTHON, ZVT_SCHEMA_ROOT "/python_messages.py", ZVT_SCHEMA_PYTHON_DIR}, "", 20000);
  ASSERT_EQ(result.exitCode, 0) << result.errors;

  std::set<std::string> names;
  std::istringstream lines(result.output);
  std::string name, encoded;
  while (lines >> name >> encoded) {
    SCOPED_TRACE(name);
    names.insert(name);
    const std::vector<uint8_t> raw = ZVT::Crypto::base64Decode(encoded.data(), encoded.size());
    const std::string bytes(raw.begin(), raw.end());
    ASSERT_FALSE(bytes.empty());

    const auto* descriptor = DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    ASSERT_NE(descriptor, nullptr);
    std::unique_ptr<Message> message(
        MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
    ASSERT_TRUE(message->ParseFromString(bytes));
    EXPECT_EQ(hexOf(message->SerializeAsString()), hexOf(bytes));
    // Unknown fields would come back byte-equal too; without them the bytes
    // must not change.
    message->DiscardUnknownFields();
    EXPECT_EQ(hexOf(message->SerializeAsString()), hexOf(bytes));
  }
  const std::string api = "zorvat.experiencesignalsingest.experiencesignalsingest.v1.";
  for (const std::string& expected :
       {std::string("eventstream.enginetelemetry.EngineTelemetryBatchEvent"),
        std::string("eventstream.eventingest.EventsParquet"), api + "SendOptimizedBatchRequest",
        api + "SendEventRequest", api + "UpdateSourceRequest", std::string("event.AugmentOptions"),
        std::string("eventstream.core.EventSchema")})
    EXPECT_EQ(names.count(expected), 1u) << expected;
}

}  // namespace
