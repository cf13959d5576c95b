/*
 * Turns crash report metadata and settings into small text records and back. A record is a header
 * line naming its kind and version, one "key value" line per field, and a closing CRC line over
 * everything before it. The serializers build a field list and pass it to EncodeRecord; the
 * parsers have DecodeRecord check framing and checksum first, then read typed values through
 * FieldReader. Decoding is strict, so a value has one accepted spelling, and the parsers write
 * their result only on success.
 */
#include "crashreport/report_metadata.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace crashpad::internal {
namespace {

// For kind "report" the header comes out as "ZVT-CRASHDB report 1\n".
constexpr char kMagic[] = "ZVT-CRASHDB ";
constexpr char kVersionSuffix[] = " 1\n";
constexpr char kChecksumKey[] = "crc32 ";
// "crc32 " + 8 digits + "\n".
constexpr size_t kChecksumLineSize = 15;

constexpr char kHexUpper[] = "0123456789ABCDEF";

// The same function serves writing and checking, so both sides must pass the same span: header and
// field lines, without the checksum line.
uint32_t checksum(std::string_view text) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; records are far below its limit.
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// Space and newline must be escaped because they separate key from value and line from line. '%'
// is included because it starts an escape.
bool needsEscape(unsigned char c) { return c < 0x21 || c > 0x7E || c == '%'; }

void appendEscaped(std::string* out, std::string_view value) {
  // Iterating as unsigned char matters: with a signed char, bytes above 0x7F would give negative
  // indexes into kHexUpper. A space (0x20) becomes "%20", and 0xC3 becomes "%C3".
  for (unsigned char c : value) {
    if (needsEscape(c)) {
      out->push_back('%');
      out->push_back(kHexUpper[c >> 4]);
      out->push_back(kHexUpper[c & 15]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes are upper-case only, so that every value has one written form.
bool unescape(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Both hex digits must lie inside the text, so "%4" at the end is rejected before anything
      // is read past it.
      if (i + 2 >= text.size()) return false;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      const unsigned char decoded = static_cast<unsigned char>(high * 16 + low);
      // Refuses escapes the writer would not produce: "%41" fails because 'A' is written plainly,
      // while "%25" is accepted as '%'.
      if (!needsEscape(decoded)) return false;
      out->push_back(static_cast<char>(decoded));
      i += 2;
    } else if (needsEscape(c)) {
      return false;
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  return true;
}

bool isKey(std::string_view key) {
  if (key.empty() || key.size() > 32) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Linear search returning a pointer into the list, which stays valid only until the list is
// changed.
const std::string* findField(const RecordFields& fields, std::string_view key) {
  for (const auto& [k, v] : fields)
    if (k == key) return &v;
  return nullptr;
}

template <typename T>
bool parseNumber(const std::string& text, T min, T max, T* out) {
  T value{};
  const char* end = text.data() + text.size();
  // from_chars takes no leading space or '+', and reports values that overflow T. Comparing ptr
  // with the end rejects trailing text such as "12x".
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return false;
  // One written form per value: no "+", no leading zeros, no "-0".
  if (text.size() > 1 && (text[0] == '0' || (text[0] == '-' && text[1] == '0'))) return false;
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

bool parseBool(const std::string& text, bool* out) {
  if (text == "0" || text == "1") {
    *out = text == "1";
    return true;
  }
  return false;
}

// Reads an optional field; a missing one keeps the default.
class FieldReader {
 public:
  // Keeps a reference to the fields and a pointer for the error, so both must outlive the reader.
  FieldReader(const RecordFields& fields, std::string* error) : fields_(fields), error_(error) {}

  const std::string* get(const char* key, bool required) {
    const std::string* value = findField(fields_, key);
    if (value == nullptr && required) fail(key, "missing");
    return value;
  }
  template <typename T>
  void number(const char* key, T min, T max, T* out, bool required = false) {
    if (const std::string* v = get(key, required))
      if (!parseNumber(*v, min, max, out)) fail(key, "out of range or not a number");
  }
  void boolean(const char* key, bool* out) {
    if (const std::string* v = get(key, false))
      if (!parseBool(*v, out)) fail(key, "not 0 or 1");
  }
  // Only the first failure is recorded. Callers can therefore keep reading after an error and test
  // ok() once at the end.
  void fail(const char* key, const char* what) {
    if (ok_) *error_ = std::string("field ") + key + ": " + what;
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  const RecordFields& fields_;
  std::string* error_;
  bool ok_ = true;
};

}  // namespace

// Keys are written as they are, without escaping. They must satisfy isKey and be unique, or
// DecodeRecord will refuse the record.
std::string EncodeRecord(std::string_view kind, const RecordFields& fields) {
  std::string out = kMagic;
  out.append(kind);
  out.append(kVersionSuffix);
  for (const auto& [key, value] : fields) {
    out.append(key);
    out.push_back(' ');
    appendEscaped(&out, value);
    out.push_back('\n');
  }
  // One extra byte holds the terminating NUL that snprintf writes.
  char line[kChecksumLineSize + 1];
  std::snprintf(line, sizeof(line), "%s%08" PRIx32 "\n", kChecksumKey, checksum(out));
  out.append(line);
  return out;
}

// On failure the field list may hold the lines parsed so far, so use it only when the result is
// true.
bool DecodeRecord(std::string_view text, std::string_view kind, RecordFields* fields,
                  std::string* error) {
  fields->clear();
  const std::string header = std::string(kMagic) + std::string(kind) + kVersionSuffix;
  // The size test comes first so that the subtraction below cannot wrap and header and checksum
  // line cannot overlap. A record with no fields passes.
  if (text.size() < header.size() + kChecksumLineSize || text.substr(0, header.size()) != header) {
    *error = "not a " + std::string(kind) + " record of version 1";
    return false;
  }
  const std::string_view body = text.substr(0, text.size() - kChecksumLineSize);
  const std::string_view checksum_line = text.substr(body.size());
  uint32_t stored = 0;
  if (checksum_line.substr(0, 6) != kChecksumKey || checksum_line.back() != '\n') {
    *error = "no checksum line (truncated?)";
    return false;
  }
  const std::string_view digits = checksum_line.substr(6, 8);
  for (char c : digits) {
    // Only lower-case digits are accepted here, matching the PRIx32 output, unlike the upper-case
    // digits in value escapes.
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) {
      *error = "malformed checksum";
      return false;
    }
    stored = stored * 16 + static_cast<uint32_t>(v);
  }
  if (stored != checksum(body)) {
    *error = "checksum mismatch";
    return false;
  }
  std::string_view rest = body.substr(header.size());
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) {
      *error = "unterminated line";
      return false;
    }
    const std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline + 1);
    // The first space ends the key. A further raw space in the value makes unescape fail, and "key
    // " with nothing after it gives an empty value.
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || !isKey(line.substr(0, space))) {
      *error = "malformed line";
      return false;
    }
    std::string key(line.substr(0, space));
    std::string value;
    if (!unescape(line.substr(space + 1), &value)) {
      *error = "malformed value of " + key;
      return false;
    }
    if (findField(*fields, key) != nullptr) {
      *error = "duplicate field " + key;
      return false;
    }
    fields->emplace_back(std::move(key), std::move(value));
  }
  return true;
}

std::string SerializeReportMetadata(const ReportMetadata& m) {
  RecordFields fields;
  fields.emplace_back("uuid", m.uuid.ToString());
  fields.emplace_back("state", m.state == ReportState::kPending ? "pending" : "completed");
  fields.emplace_back("created", std::to_string(m.creation_time));
  fields.emplace_back("uploaded", m.uploaded ? "1" : "0");
  fields.emplace_back("attempts", std::to_string(m.upload_attempts));
  fields.emplace_back("last_attempt", std::to_string(m.last_upload_attempt_time));
  fields.emplace_back("requested", m.upload_explicitly_requested ? "1" : "0");
  // Left out when unset, so that a reader can tell no reason from reason 0.
  if (m.skip_reason) fields.emplace_back("skip_reason", std::to_string(*m.skip_reason));
  fields.emplace_back("size", std::to_string(m.total_size));
  // Cut to the limit the parser enforces; a longer id would make the whole record unreadable.
  fields.emplace_back("id", m.id.substr(0, kMaxReportIdSize));
  std::string names;
  // Joined with '/', which a valid name cannot contain. The names must already be valid, sorted
  // and unique, since the parser checks all three and nothing here arranges it.
  for (const std::string& name : m.attachments) {
    if (!names.empty()) names.push_back('/');
    names.append(name);
  }
  fields.emplace_back("attachments", names);
  return EncodeRecord("report", fields);
}

bool ParseReportMetadata(std::string_view text, ReportMetadata* out, std::string* error) {
  RecordFields fields;
  if (!DecodeRecord(text, "report", &fields, error)) return false;
  // Filled locally and moved to the caller at the end, so a failed parse leaves *out untouched.
  ReportMetadata m;
  FieldReader r(fields, error);
  if (const std::string* uuid = r.get("uuid", true))
    if (!m.uuid.InitializeFromString(*uuid)) r.fail("uuid", "not a UUID");
  if (const std::string* state = r.get("state", true)) {
    if (*state == "pending")
      m.state = ReportState::kPending;
    else if (*state == "completed")
      m.state = ReportState::kCompleted;
    else
      r.fail("state", "unknown state");
  }
  constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
  r.number<int64_t>("created", 0, kMaxTime, &m.creation_time, true);
  r.boolean("uploaded", &m.uploaded);
  r.number<int32_t>("attempts", 0, std::numeric_limits<int32_t>::max(), &m.upload_attempts);
  r.number<int64_t>("last_attempt", 0, kMaxTime, &m.last_upload_attempt_time);
  r.boolean("requested", &m.upload_explicitly_requested);
  int32_t skip = 0;
  // Presence is tested separately because number() leaves its target alone for a missing field,
  // which would look like reason 0. If the value is invalid, the 0 stored here is discarded with
  // the rest of m.
  if (findField(fields, "skip_reason") != nullptr) {
    r.number<int32_t>("skip_reason", 0, 1000, &skip);
    m.skip_reason = skip;
  }
  r.number<uint64_t>("size", 0, std::numeric_limits<uint64_t>::max(), &m.total_size);
  if (const std::string* id = r.get("id", false)) {
    if (id->size() > kMaxReportIdSize)
      r.fail("id", "too long");
    else
      m.id = *id;
  }
  // An empty value means no attachments; splitting it would yield one empty, invalid name.
  if (const std::string* names = r.get("attachments", false); names && !names->empty()) {
    std::string_view rest = *names;
    for (;;) {
      const size_t slash = rest.find('/');
      // With no slash left, find returns npos and substr takes the whole remainder. "a/b" yields
      // "a", then "b"; "a//b" fails on the empty middle name.
      const std::string_view name = rest.substr(0, slash);
      if (!IsValidAttachmentName(name)) {
        r.fail("attachments", "invalid name");
        break;
      }
      m.attachments.emplace_back(name);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (!std::is_sorted(m.attachments.begin(), m.attachments.end()) ||
        std::adjacent_find(m.attachments.begin(), m.attachments.end()) != m.attachments.end())
      r.fail("attachments", "not sorted and unique");
  }
  // Checked after both fields are read, because it depends on their combination.
  if (m.uploaded && m.state != ReportState::kCompleted)
    r.fail("uploaded", "set on a pending report");
  if (!r.ok()) return false;
  *out = std::move(m);
  return true;
}

std::string SerializeSettings(const SettingsData& s) {
  RecordFields fields;
  fields.emplace_back("client_id", s.client_id.ToString());
  fields.emplace_back("uploads_enabled", s.uploads_enabled ? "1" : "0");
  fields.emplace_back("last_upload_attempt", std::to_string(s.last_upload_attempt_time));
  return EncodeRecord("settings", fields);
}

bool ParseSettings(std::string_view text, SettingsData* out, std::string* error) {
  RecordFields fields;
  if (!DecodeRecord(text, "settings", &fields, error)) return false;
  SettingsData s;
  FieldReader r(fields, error);
  if (const std::string* id = r.get("client_id", true))
    if (!s.client_id.InitializeFromString(*id)) r.fail("client_id", "not a UUID");
  r.boolean("uploads_enabled", &s.uploads_enabled);
  // Unlike the times in a report, this one may be negative: the full int64_t range is accepted.
  r.number<int64_t>("last_upload_attempt", std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max(), &s.last_upload_attempt_time);
  if (!r.ok()) return false;
  *out = s;
  return true;
}

// '/' is excluded because it separates names in the attachments field. The limit of 255 counts
// bytes before escaping, and spaces or non-ASCII bytes are allowed.
bool IsValidAttachmentName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace crashpad::internal
