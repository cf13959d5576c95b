/*
 * Runs the file calls against the real kernel, on temporary files, pipes and /proc. Files are
 * mostly prepared and checked through fstream and plain system calls, so that a mistake in the
 * calls under test does not cancel itself out. Where errno is checked it is often set to 0 first,
 * so that a value left by an earlier call cannot pass for the expected one. Signal handling
 * belongs to the whole process, so the tests that change it put the old action back at their end.
 */
#include "platform/files/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/files/temp_folder_test_util.h"

namespace ZVT::platform {
namespace {

// The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so the
// bytes are in the file before the caller opens it. An existing file is emptied first and keeps
// its mode.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Follows links. EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot
// be used here; after a failure the caller gets a zeroed struct.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(FileIo, OpenModesOnMissingExistingAndLinkedFiles) {
  const ZVT::test::TempFolder folder("file-io");
  const std::string old = folder.child("old");
  const std::string link = folder.child("link");
  writeText(old, "old");
  // 0640 differs from the 0600 that openFile passes for new files, so a mode reset on an existing
  // file would show.
  ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
  ASSERT_EQ(::symlink(old.c_str(), link.c_str()), 0);
  struct Case {
    OpenMode mode;
    int access;  // O_ACCMODE of the descriptor
  };
  for (const Case c : {Case{OpenMode::kRead, O_RDONLY}, Case{OpenMode::kReadWrite, O_RDWR},
                       Case{OpenMode::kReadWriteEmpty, O_RDWR}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    writeText(old, "old");
    // Through the link: it is followed, as open(2) follows it.
    ScopedFd fd = openFile(link.c_str(), c.mode);
    ASSERT_TRUE(fd.valid());
    // The access mode is a field to compare whole, not a set of bits: O_RDONLY is 0 on Linux and
    // could not be found by a bit test.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_ACCMODE, c.access);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    fd.reset();
    EXPECT_EQ(readText(old), c.mode == OpenMode::kReadWriteEmpty ? "" : "old");
    EXPECT_EQ(statOf(old).st_mode & 07777, 0640u) << "an existing file keeps its mode";

    errno = 0;
    const std::string missing = folder.child("missing");
    ScopedFd made = openFile(missing.c_str(), c.mode);
    if (c.mode == OpenMode::kReadWriteEmpty) {
      ASSERT_TRUE(made.valid());
      // A usual umask takes nothing from 0600, as it holds owner bits only: 0600 & ~022 and 0600 &
      // ~077 are both 0600.
      EXPECT_EQ(statOf(missing).st_mode & 07777, 0600u);
      ASSERT_EQ(::unlink(missing.c_str()), 0);
    } else {
      EXPECT_FALSE(made.valid());
      EXPECT_EQ(errno, ENOENT);
    }
  }
  errno = 0;
  // Asks for write access because a folder does open with kRead; the kernel refuses it only for
  // writing.
  EXPECT_FALSE(openFile(folder.path().c_str(), OpenMode::kReadWrite).valid());
  EXPECT_EQ(errno, EISDIR);
}

TEST(FileIo, RefusingLinksOpensNothingThroughOne) {
  const ZVT::test::TempFolder folder("file-io");
  const std::string target = folder.child("target");
  const std::string link = folder.child("link");
  const std::string dangling = folder.child("dangling");
  writeText(target, "kept");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The dangling link matters for kReadWriteEmpty: O_CREAT through a followed link would make the
  // absent target.
  ASSERT_EQ(::symlink(folder.child("absent").c_str(), dangling.c_str()), 0);
  for (const OpenMode mode : {OpenMode::kRead, OpenMode::kReadWrite, OpenMode::kReadWriteEmpty}) {
    SCOPED_TRACE(static_cast<int>(mode));
    for (const std::string& name : {link, dangling}) {
      errno = 0;
      EXPECT_FALSE(openFile(name.c_str(), mode, Links::kRefuse).valid()) << name;
      // O_NOFOLLOW stops at the link itself, before its target is looked up, so the dangling link
      // gives ELOOP too and not ENOENT.
      EXPECT_EQ(errno, ELOOP) << name;
    }
    EXPECT_TRUE(openFile(target.c_str(), mode, Links::kRefuse).valid());
    // The permitted open in kReadWriteEmpty has just emptied the target; it is filled again for
    // the next round and for the reads after the loop.
    writeText(target, "kept");
  }
  EXPECT_EQ(readText(target), "kept");
  EXPECT_FALSE(std::ifstream(folder.child("absent")).good()) << "nothing made through the link";

  const WholeFile refused = readWholeFile(link.c_str(), 100, Links::kRefuse);
  EXPECT_EQ(refused.status, WholeFileStatus::kOpenFailed);
  EXPECT_EQ(refused.error, ELOOP);
  EXPECT_EQ(readWholeFile(link.c_str(), 100).content, "kept") << "followed by default";
}

TEST(FileIo, ReadSomeReadsFromThePositionToTheEnd) {
  const ZVT::test::TempFolder folder("file-io");
  const std::string path = folder.child("f");
  writeText(path, "0123456789");
  ScopedFd fd = openFile(path.c_str(), OpenMode::kRead);
  ASSERT_TRUE(fd.valid());
  char buffer[16] = {};
  EXPECT_EQ(readSome(fd.get(), buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  // Asks for 16 bytes with 6 left after the first read: a short count is no error, and only the
  // next read gives the 0 that marks the end.
  EXPECT_EQ(readSome(fd.get(), buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(readSome(fd.get(), buffer, sizeof buffer), 0);
  errno = 0;
  EXPECT_EQ(readSome(-1, buffer, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FileIo, ReadWholeFileKeepsToTheLimitAndTellsFailuresApart) {
  const ZVT::test::TempFolder folder("file-io");
  constexpr size_t kLimit = 40000;  // more than one read's block
  std::string large(kLimit, '\0');
  // The 26-letter cycle does not divide a block of 16384 bytes (remainder 4), so a block lost or
  // stored at the wrong offset changes the content.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  writeText(folder.child("empty"), "");
  writeText(folder.child("limit"), large);
  writeText(folder.child("past"), large + "!");
  ASSERT_EQ(::mkdir(folder.child("folder").c_str(), 0700), 0);
  struct Case {
    const char* name;
    WholeFileStatus status;
    int error;
    std::string content;
  };
  // "limit" is read as 16384 + 16384 + 7232 bytes; the third read asks for 7233, one past the
  // limit, and a last one-byte read finds the end. "past" fills that extra byte, reaches 40001 and
  // is refused. "folder" opens for reading and fails only at the read, hence kReadFailed and not
  // kOpenFailed.
  const Case cases[] = {
      {"empty", WholeFileStatus::kRead, 0, ""},
      {"limit", WholeFileStatus::kRead, 0, large},
      {"past", WholeFileStatus::kTooLarge, EFBIG, ""},
      {"folder", WholeFileStatus::kReadFailed, EISDIR, ""},
      {"missing", WholeFileStatus::kOpenFailed, ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    const WholeFile file = readWholeFile(folder.child(c.name).c_str(), kLimit);
    EXPECT_EQ(file.status, c.status);
    EXPECT_EQ(file.ok(), c.status == WholeFileStatus::kRead);
    EXPECT_EQ(file.error, c.error);
    // errno is promised only after a failure; a successful read may leave any value in it.
    if (!file.ok()) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(file.content, c.content);
  }
  // A limit of 0 takes only an empty file.
  EXPECT_TRUE(readWholeFile(folder.child("empty").c_str(), 0).ok());
  // With a limit of 0 the first read asks for 0 - 0 + 1 = 1 byte, and getting it is enough to
  // refuse the file.
  EXPECT_EQ(readWholeFile(folder.child("limit").c_str(), 0).status, WholeFileStatus::kTooLarge);
}

// The kernel's files give a size of 0 and come whole all the same.
TEST(FileIo, ReadWholeFileReadsTheKernelsFilesToTheirEnd) {
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  // The precondition of the test: with a size above 0 the read would not have to manage without
  // the hint.
  ASSERT_EQ(st.st_size, 0);
  const WholeFile status = readWholeFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.content.compare(0, 5, "Name:"), 0) << status.content;
  // The leading newline keeps the search from matching inside "PPid:" or "TracerPid:".
  EXPECT_NE(status.content.find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos);
  EXPECT_EQ(status.content.back(), '\n') << "cut short";
  // /proc/self/maps lists more than one read's block when the test's
  // libraries are mapped; the limit still holds against a size of 0.
  const WholeFile maps = readWholeFile("/proc/self/maps", 1 << 24);
  ASSERT_TRUE(maps.ok());
  ASSERT_GT(maps.content.size(), 100u);
  // The mappings may change between the two reads, so half the earlier size leaves a wide margin
  // for the list to stay above the limit.
  EXPECT_EQ(readWholeFile("/proc/self/maps", maps.content.size() / 2).status,
            WholeFileStatus::kTooLarge);
}

TEST(FileIo, ReadWholeFileOfADescriptorReadsFromItsPositionAndLeavesItOpen) {
  const ZVT::test::TempFolder folder("file-io");
  const std::string path = folder.child("f");
  writeText(path, "0123456789");
  ScopedFd fd = openFile(path.c_str(), OpenMode::kRead);
  ASSERT_TRUE(fd.valid());
  char skipped[3];
  ASSERT_EQ(readSome(fd.get(), skipped, sizeof skipped), 3);
  // The limit counts from the position: 3 of 10 bytes are skipped and the remaining 7 just fit.
  // The first read asks for 8 and gets 7, the second asks for 1 and gets 0.
  const WholeFile rest = readWholeFile(fd.get(), 7);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest.content, "3456789");
  EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1) << "the descriptor is the caller's";
  EXPECT_EQ(readWholeFile(-1, 7).error, EBADF);
}

// A signal that interrupts a blocked read does not end it: the read goes on
// and returns what arrives afterwards.
TEST(FileIo, ReadSomeGoesOnAfterASignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ScopedFd reader(fds[0]);
  ScopedFd writer(fds[1]);
  struct sigaction action {};
  // A handler is needed at all because the default action of SIGALRM ends the process. The zeroed
  // sa_flags leave SA_RESTART out, so the kernel does not resume the read by itself and
  // retryOnEintr has to.
  action.sa_handler = [](int) {};  // no SA_RESTART: the read sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Interrupt the parent's read, then give it the byte.
    ::usleep(100000);
    ::kill(::getppid(), SIGALRM);
    ::usleep(100000);
    const bool wrote = ::write(writer.get(), "x", 1) == 1;
    ::_exit(wrote ? 0 : 1);
  }
  // Leaves the child with the only write end. Should it exit without writing, the read then gives
  // 0 instead of blocking forever.
  writer.reset();
  char byte = 0;
  EXPECT_EQ(readSome(reader.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::sigaction(SIGALRM, &previous, nullptr);
}

TEST(FileIo, LengthAndReservedSpace) {
  const ZVT::test::TempFolder folder("file-io");
  const std::string path = folder.child("f");
  writeText(path, "0123456789");
  ScopedFd fd = openFile(path.c_str(), OpenMode::kReadWrite);
  ASSERT_TRUE(fd.valid());

  EXPECT_EQ(setFileLength(fd.get(), 4), 0);
  EXPECT_EQ(readText(path), "0123");
  EXPECT_EQ(setFileLength(fd.get(), 6), 0);
  // The length is given because a string built from the literal alone would stop at the first zero
  // byte.
  EXPECT_EQ(readText(path), std::string("0123\0\0", 6));

  // Reserving grows a shorter file and allocates its blocks; it never
  // shortens one.
  EXPECT_EQ(reserveFileSpace(fd.get(), 1 << 20), 0);
  EXPECT_EQ(statOf(path).st_size, 1 << 20);
  // st_blocks counts units of 512 bytes whatever the file system's block size, so 1 MiB needs at
  // least 2048. The size alone would not show this, as a file with holes has it too.
  EXPECT_GE(statOf(path).st_blocks * 512, 1 << 20);
  EXPECT_EQ(reserveFileSpace(fd.get(), 10), 0);
  EXPECT_EQ(statOf(path).st_size, 1 << 20);
  EXPECT_EQ(readText(path).substr(0, 4), "0123");

  // One more than the largest signed 64-bit offset; toOffset turns it into -1, which the kernel
  // refuses.
  const uint64_t beyondAnyFile = uint64_t{1} << 63;
  EXPECT_EQ(reserveFileSpace(fd.get(), 0), EINVAL);
  EXPECT_EQ(reserveFileSpace(fd.get(), beyondAnyFile), EINVAL);
  EXPECT_EQ(setFileLength(fd.get(), beyondAnyFile), EINVAL);
  EXPECT_EQ(statOf(path).st_size, 1 << 20);

  ScopedFd reading = openFile(path.c_str(), OpenMode::kRead);
  EXPECT_EQ(setFileLength(reading.get(), 1), EINVAL) << "not open for writing";
  EXPECT_EQ(reserveFileSpace(reading.get(), 1), EBADF);
  EXPECT_EQ(setFileLength(-1, 1), EBADF);
}

TEST(FileIo, WriteAllGoesOnAfterShortWritesAndReportsAFailedOne) {
  // A pipe takes 64 KiB at a time, so a larger buffer is written in parts.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ScopedFd read_end(fds[0]);
  ScopedFd write_end(fds[1]);
  std::string data(1 << 20, '\0');
  // The values repeat every 251 bytes, which divides neither the 4096-byte buffer nor a 64 KiB
  // part, so a part lost or out of order shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::string received;
  // Has to drain the pipe while writeAll runs: the pipe cannot hold 1 MiB, and without a reader
  // the write would block for good.
  std::thread reader([&] {
    char buffer[4096];
    int64_t n;
    while ((n = readSome(read_end.get(), buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  EXPECT_TRUE(writeAll(write_end.get(), data.data(), data.size()));
  // Closing the last write end gives the reader its 0 and ends its loop; joining first would wait
  // forever. After the join, `received` can be read without a lock.
  write_end.reset();
  reader.join();
  EXPECT_EQ(received, data);

  // With the reader gone the write fails; it is reported, not retried.
  ASSERT_EQ(::pipe(fds), 0);
  ScopedFd(fds[0]).reset();
  ScopedFd lonely(fds[1]);
  struct sigaction ignore {};
  // By default SIGPIPE would end the test process before write could return EPIPE.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  errno = 0;
  EXPECT_FALSE(writeAll(lonely.get(), "x", 1));
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_FALSE(writeAll(-1, "x", 1));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace ZVT::platform
