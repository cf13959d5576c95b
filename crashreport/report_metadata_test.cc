/*
 * Checks that report metadata and settings survive being written as record text and parsed back,
 * and that damaged or malformed records are refused with an error. One sample record with awkward
 * bytes feeds the round trip, the truncations and the bit flips. Hand-written bodies are given a
 * correct checksum first, so that a refusal there comes from the field rules and not from the CRC.
 * The last two tests cover the settings record and the rule for attachment names.
 */
#include "crashreport/report_metadata.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>

namespace crashpad::internal {
namespace {

using namespace std::string_literals;

// A completed, uploaded report in which every field but skip_reason differs from its default, so
// that a field lost on the way shows up as a difference. The id literal needs its "s" suffix:
// converted from a plain literal, the string would end at the NUL byte.
ReportMetadata sampleMetadata() {
  ReportMetadata m;
  m.uuid.InitializeFromString("0a1b2c3d-0000-4000-8000-00000000abcd");
  // A record marked as uploaded must also be completed; the "uploaded yet pending" case below
  // expects the refusal.
  m.state = ReportState::kCompleted;
  m.creation_time = 1700000000;
  m.uploaded = true;
  m.last_upload_attempt_time = 1700000100;
  m.upload_attempts = 3;
  m.upload_explicitly_requested = true;
  // Above 4294967296 (2 to the power 32), so a size squeezed through 32 bits would not come back
  // equal.
  m.total_size = 123456789012ull;
  // A server answer with spaces, line breaks, "%" and bytes beyond ASCII.
  m.id = "id 42\r\n100% \xff\x00!"s;
  // Listed in ascending order, because the parser refuses an unsorted list. The stored field joins
  // the names with "/", which no valid name can contain.
  m.attachments = {"a b", "log%1.txt", "z"};
  return m;
}

TEST(ReportMetadataTest, RoundTripsEveryField) {
  const ReportMetadata m = sampleMetadata();
  const std::string text = SerializeReportMetadata(m);
  ReportMetadata back;
  std::string error;
  ASSERT_TRUE(ParseReportMetadata(text, &back, &error)) << error;
  EXPECT_EQ(back.uuid, m.uuid);
  EXPECT_EQ(back.state, m.state);
  EXPECT_EQ(back.creation_time, m.creation_time);
  EXPECT_EQ(back.uploaded, m.uploaded);
  EXPECT_EQ(back.last_upload_attempt_time, m.last_upload_attempt_time);
  EXPECT_EQ(back.upload_attempts, m.upload_attempts);
  EXPECT_EQ(back.upload_explicitly_requested, m.upload_explicitly_requested);
  // The sample has no skip reason, and its absence must come back as absence, not as 0.
  EXPECT_FALSE(back.skip_reason.has_value());
  EXPECT_EQ(back.total_size, m.total_size);
  EXPECT_EQ(back.id, m.id);
  EXPECT_EQ(back.attachments, m.attachments);
  // Every line is printable: the escapes hide the line breaks of the id.
  for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);

  // A second record covers the one field that the sample leaves out. It is parsed into the same
  // `back`, so the empty attachment list below also shows that the three names of the earlier
  // parse do not linger.
  ReportMetadata skipped;
  skipped.uuid = m.uuid;
  skipped.state = ReportState::kCompleted;
  skipped.skip_reason = 4;
  ASSERT_TRUE(ParseReportMetadata(SerializeReportMetadata(skipped), &back, &error)) << error;
  ASSERT_TRUE(back.skip_reason.has_value());
  EXPECT_EQ(*back.skip_reason, 4);
  EXPECT_TRUE(back.attachments.empty());
}

TEST(ReportMetadataTest, LongIdIsCutWhenStored) {
  ReportMetadata m = sampleMetadata();
  // 65636 bytes go in and 65536 come back: an id over the limit loses its end, but the record
  // stays readable.
  m.id.assign(kMaxReportIdSize + 100, 'x');
  ReportMetadata back;
  std::string error;
  ASSERT_TRUE(ParseReportMetadata(SerializeReportMetadata(m), &back, &error)) << error;
  EXPECT_EQ(back.id.size(), kMaxReportIdSize);
}

TEST(ReportMetadataTest, EveryTruncationIsRefused) {
  const std::string text = SerializeReportMetadata(sampleMetadata());
  // Runs from the empty text to one byte short of the whole record, so even the loss of the very
  // last byte has to be noticed.
  for (size_t length = 0; length < text.size(); ++length) {
    ReportMetadata back;
    std::string error;
    EXPECT_FALSE(ParseReportMetadata(text.substr(0, length), &back, &error)) << length;
    EXPECT_FALSE(error.empty());
  }
}

TEST(ReportMetadataTest, EveryFlippedBitIsRefused) {
  const std::string text = SerializeReportMetadata(sampleMetadata());
  for (size_t i = 0; i < text.size(); ++i) {
    // 1 << bit takes the values 1, 2, 4 up to 128, so each copy differs from the good text in a
    // single bit. Flips within the checksum line count too: flipping 32 turns a digit "a" into
    // "A", which is the same number but is refused because the digits must be lower case.
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = text;
      damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
      ReportMetadata back;
      std::string error;
      EXPECT_FALSE(ParseReportMetadata(damaged, &back, &error)) << i << ":" << bit;
    }
  }
}

// A body with a correct checksum line, so that the field checks are reached.
std::string withChecksum(const std::string& body) {
  // The inner call yields zlib's start value. The sum covers the body with its final line break,
  // which is everything before the checksum line.
  const uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()), body.size()));
  // The line takes 16 bytes with its NUL. "%08x" pads with zeros, as the format wants exactly
  // eight digits: a checksum of 0x1f becomes "0000001f".
  char line[32];
  std::snprintf(line, sizeof(line), "crc32 %08x\n", crc);
  return body + line;
}

// Each refused case departs from the minimal record in one respect, so that the rule named in
// `what` is the one that has to refuse it.
TEST(ReportMetadataTest, MalformedFieldsAreRefused) {
  const std::string head = "ZVT-CRASHDB report 1\n";
  const std::string uuid = "uuid 0a1b2c3d-0000-4000-8000-00000000abcd\n";
  // The three fields a report cannot do without: leaving out any one of them is refused below,
  // while the "minimal" case shows that the others may be absent.
  const std::string good = head + uuid + "state pending\ncreated 5\n";
  // Numbers are probed just past their range: 2147483648 is one more than an int32_t holds,
  // 18446744073709551616 one more than a uint64_t. The escape cases allow one spelling per byte:
  // "%2a" has a lower-case digit, and "%41" is "A", which must be written plainly. Attachment
  // names must strictly ascend, which rules out both "b/a" and "a/a". An unknown key is no error
  // as long as it is well-formed.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"minimal", withChecksum(good), true},
      {"unknown field ignored", withChecksum(good + "later_field x\n"), true},
      {"wrong kind", withChecksum("ZVT-CRASHDB settings 1\n" + uuid + "state pending\ncreated 5\n"),
       false},
      {"wrong version",
       withChecksum("ZVT-CRASHDB report 2\n" + uuid + "state pending\ncreated 5\n"), false},
      {"no uuid", withChecksum(head + "state pending\ncreated 5\n"), false},
      {"bad uuid", withChecksum(head + "uuid 0a1b2c3d\nstate pending\ncreated 5\n"), false},
      {"no state", withChecksum(head + uuid + "created 5\n"), false},
      {"unknown state", withChecksum(head + uuid + "state lost\ncreated 5\n"), false},
      {"no creation time", withChecksum(head + uuid + "state pending\n"), false},
      {"negative time", withChecksum(head + uuid + "state pending\ncreated -5\n"), false},
      {"leading zero", withChecksum(good + "attempts 01\n"), false},
      {"plus sign", withChecksum(good + "attempts +1\n"), false},
      {"attempts too large", withChecksum(good + "attempts 2147483648\n"), false},
      {"size beyond 64 bits", withChecksum(good + "size 18446744073709551616\n"), false},
      {"bad boolean", withChecksum(good + "requested yes\n"), false},
      {"uploaded yet pending", withChecksum(good + "uploaded 1\n"), false},
      {"duplicate field", withChecksum(good + "created 6\n"), false},
      {"key with digits", withChecksum(good + "k3y v\n"), false},
      {"line without space", withChecksum(good + "orphan\n"), false},
      {"raw space in value", withChecksum(good + "id a b\n"), false},
      {"lower-case escape", withChecksum(good + "id %2a\n"), false},
      {"escape of a plain byte", withChecksum(good + "id %41\n"), false},
      {"cut escape", withChecksum(good + "id %2\n"), false},
      {"attachment ..", withChecksum(good + "attachments a/..\n"), false},
      {"empty attachment", withChecksum(good + "attachments a//b\n"), false},
      {"unsorted attachments", withChecksum(good + "attachments b/a\n"), false},
      {"repeated attachment", withChecksum(good + "attachments a/a\n"), false},
      {"text after checksum", withChecksum(good) + "x\n", false},
  };
  for (const Case& c : cases) {
    ReportMetadata back;
    std::string error;
    EXPECT_EQ(ParseReportMetadata(c.text, &back, &error), c.ok) << c.what << ": " << error;
    // Callers such as Settings::read() log this text, so a refusal without a message would leave
    // the log without a reason.
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.what;
    }
  }
}

TEST(ReportMetadataTest, SettingsRoundTripAndRefuseReports) {
  SettingsData s;
  s.client_id = UUID::GenerateRandom();
  s.uploads_enabled = true;
  // A negative time is valid here, unlike a report's creation time, for which "created -5" is
  // refused above.
  s.last_upload_attempt_time = -20;
  SettingsData back;
  std::string error;
  ASSERT_TRUE(ParseSettings(SerializeSettings(s), &back, &error)) << error;
  EXPECT_EQ(back.client_id, s.client_id);
  EXPECT_TRUE(back.uploads_enabled);
  EXPECT_EQ(back.last_upload_attempt_time, -20);
  // This record is whole and its checksum is right; it is refused because its first line names
  // another kind.
  EXPECT_FALSE(ParseSettings(SerializeReportMetadata(sampleMetadata()), &back, &error));
}

TEST(ReportMetadataTest, AttachmentNames) {
  // Only the exact names "." and ".." are special, so "..." is accepted. Spaces and "%" are no
  // obstacle, since the record escapes them.
  for (const char* name : {"a", "log.txt", "with space", "%", "..."})
    EXPECT_TRUE(IsValidAttachmentName(name)) << name;
  // The explicit length 3 keeps the NUL inside the name; without it the string would be just "a",
  // which is valid. 256 bytes is one over the limit, and the 255 checked below is the longest name
  // accepted.
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"),
        std::string("a\0b", 3), std::string(256, 'x')})
    EXPECT_FALSE(IsValidAttachmentName(name)) << name;
  EXPECT_TRUE(IsValidAttachmentName(std::string(255, 'x')));
}

}  // namespace
}  // namespace crashpad::internal
