#include "profiler/export/write_callbacks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The pieces an export writes, in order: text, nothing, bytes with a NUL
// and a high byte inside, and a piece larger than a stdio buffer.
std::vector<std::string> pieces() {
  return {"<html>", "", std::string("a\0b\xff", 4), std::string(70000, 'z'), "</html>\n"};
}

std::string joined() {
  std::string all;
  for (const std::string& piece : pieces()) all += piece;
  return all;
}

TEST(WriteCallbacks, AFileGetsEveryByteInOrder) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  MicroProfileWriteCallback write = &MicroProfileWriteToFile;
  for (const std::string& piece : pieces()) write(file, piece.size(), piece.data());
  ASSERT_EQ(std::fflush(file), 0);
  EXPECT_EQ(std::ferror(file), 0);
  std::rewind(file);
  std::string back(joined().size() + 1, '\0');
  back.resize(std::fread(back.data(), 1, back.size(), file));
  std::fclose(file);
  EXPECT_EQ(back, joined());
}

// A file open only for reading takes nothing and says so in its error
// indicator, which the caller reads before it calls the file written.
TEST(WriteCallbacks, AFailedFileWriteShowsInTheStream) {
  FILE* file = std::fopen("/proc/self/cmdline", "r");
  ASSERT_NE(file, nullptr);
  MicroProfileWriteToFile(file, 5, "hello");
  EXPECT_NE(std::ferror(file), 0);
  std::fclose(file);
}

TEST(WriteCallbacks, AStreamGetsEveryByteWithEitherCount) {
  std::ostringstream wide;
  std::ostringstream narrow;
  MicroProfileWriteCallback writeWide = &MicroProfileWriteToStream;
  MicroProfileWriteCallback32 writeNarrow = &MicroProfileWriteToStream32;
  for (const std::string& piece : pieces()) {
    writeWide(&wide, piece.size(), piece.data());
    writeNarrow(&narrow, static_cast<uint32_t>(piece.size()), piece.data());
  }
  EXPECT_EQ(wide.str(), joined());
  EXPECT_EQ(narrow.str(), joined());
  EXPECT_TRUE(wide.good());
}

}  // namespace
