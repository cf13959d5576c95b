/*
 * Turns task descriptions into file names and stores an answer's validators as "key value" lines,
 * from which a later run picks its If-Range value.
 */
#include "installer/download_parts.h"

#include <cctype>

std::string partBaseName(const std::string& description) {
  std::string name;
  for (char c : description)
    name +=
        (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  if (name.empty() || name[0] == '.') name.insert(0, "_");
  return name;
}

std::string PartValidators::text() const {
  return "url " + url + "\netag " + etag + "\nlast-modified " + lastModified + "\n";
}

PartValidators PartValidators::parse(const std::string& text) {
  PartValidators v;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Only the first space separates, so a date keeps its own spaces. Lines without one and
    // unknown keys are skipped.
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    if (key == "url") v.url = value;
    if (key == "etag") v.etag = value;
    if (key == "last-modified") v.lastModified = value;
  }
  return v;
}

std::string PartValidators::ifRange() const {
  // If-Range takes no weak tag, so one starting with "W/" yields to the date.
  if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
  return lastModified;
}
