/*
 * Checks the descriptor helpers against real kernel objects: pipes, seqpacket sockets, files, a
 * fifo and loopback ports. The tests share no state; where one needs a path, it makes its own
 * temporary folder. Results are checked through plain system calls such as fcntl, stat and
 * accept4, so a helper is not judged by its own answer. Where a helper takes a time bound, the
 * tests measure elapsed time as well, to tell an early return from a bound that ran out.
 */
#include "platform/process/descriptors_test_util.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/files/temp_folder_test_util.h"

namespace ZVT::platform::testing {
namespace {

TEST(TestDescriptors, PipesCarryBytesUntilTheirWritersAreGone) {
  Pipe pipe = makePipe();
  ASSERT_TRUE(pipe.read && pipe.write);
  EXPECT_NE(::fcntl(pipe.read.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(pipe.write.get(), F_GETFD) & FD_CLOEXEC, 0);
  // With a bound of 0 the call only looks: the pipe is empty but its writer is open, so there is
  // neither data nor an end to report.
  EXPECT_FALSE(waitReadable(pipe.read.get(), 0));
  ASSERT_TRUE(writeAll(pipe.write.get(), "abc", 3));
  EXPECT_TRUE(waitReadable(pipe.read.get(), 0));

  // With a writer left, the reading stops at the bound; without, at the end.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readUntilClosed(pipe.read.get(), 100), "abc");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_TRUE(writeAll(pipe.write.get(), "de", 2));
  // Closing the only write end lets the next read finish at the end of the file, long before its
  // 20 s bound. "abc" was consumed earlier, so just "de" is left.
  pipe.write.reset();
  EXPECT_EQ(readUntilClosed(pipe.read.get(), 20000), "de");
  char byte;
  EXPECT_EQ(readSome(pipe.read.get(), &byte, 1), 0);
}

TEST(TestDescriptors, SeqpacketPairsAndConnectionsKeepMessagesWhole) {
  SocketPair pair = makeSeqpacketPair();
  ASSERT_TRUE(pair.first && pair.second);
  // Both messages are queued before the first receive. The 16-byte buffer could take all 7 bytes,
  // so getting 3 and then 4 shows that the boundaries are kept.
  ASSERT_EQ(sendMessage(pair.first.get(), "one", 3), 3);
  ASSERT_EQ(sendMessage(pair.first.get(), "two!", 4), 4);
  char buffer[16];
  EXPECT_EQ(receiveMessage(pair.second.get(), buffer, sizeof(buffer)), 3);
  EXPECT_EQ(receiveMessage(pair.second.get(), buffer, sizeof(buffer)), 4);
  // A peer that has gone gives an error, not a signal that ends the test.
  pair.second.reset();
  errno = 0;
  EXPECT_EQ(sendMessage(pair.first.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);

  const ZVT::test::TempFolder folder("descriptors");
  const std::string path = folder.child("socket");
  EXPECT_FALSE(connectSeqpacket(path, true).valid()) << "nobody listens";
  EXPECT_FALSE(connectSeqpacket(std::string(200, 'x'), false).valid()) << "too long a path";
  ScopedFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  // The zeroed address supplies the NUL after the path, since copy() writes the characters alone.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const ScopedFd client = connectSeqpacket(path, true);
  ASSERT_TRUE(client.valid());
  EXPECT_NE(::fcntl(client.get(), F_GETFL) & O_NONBLOCK, 0);
  // The client's connect completed through the listen backlog, which is why one thread can connect
  // first and accept afterwards.
  const ScopedFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served.valid());
  // Non-blocking, a send on a full connection fails at once.
  int sent = 0;
  while (sendMessage(client.get(), buffer, sizeof(buffer), false) > 0 && sent < 1000000) ++sent;
  // Nothing reads from the accepted end, so its queue fills. The failed send is the last call the
  // loop makes, so errno is still its own; the limit of 1000000 keeps the loop finite.
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(sent, 0);
}

TEST(TestDescriptors, FilesAreOpenedInTheirDirectionAndDuplicatedOntoOthers) {
  const ZVT::test::TempFolder folder("descriptors");
  const std::string path = folder.child("file");
  errno = 0;
  EXPECT_FALSE(openExisting(path, Access::kReadWrite).valid()) << "never created";
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(makeFifo(folder.child("fifo")));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.child("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The temporary descriptor closes at the end of the statement; what stays is the file, which
  // openExisting needs.
  ASSERT_TRUE(ScopedFd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)).valid());
  const struct {
    Access access;
    int flags;
  } cases[] = {{Access::kRead, O_RDONLY}, {Access::kWrite, O_WRONLY}, {Access::kReadWrite, O_RDWR}};
  for (const auto& c : cases) {
    const ScopedFd fd = openExisting(path, c.access);
    ASSERT_TRUE(fd.valid());
    // O_RDONLY is 0, so the access mode has to be masked out and compared as a whole; testing for
    // a bit could not detect it.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_ACCMODE, c.flags);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }

  // A duplicate onto another number replaces what was there and is
  // inherited; a plain duplicate is not.
  Pipe first = makePipe(), second = makePipe();
  ASSERT_TRUE(first.read && second.read);
  const ScopedFd copy = duplicateFd(first.write.get());
  ASSERT_TRUE(copy.valid());
  EXPECT_NE(::fcntl(copy.get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(duplicateOnto(first.write.get(), second.write.get()));
  EXPECT_EQ(::fcntl(second.write.get(), F_GETFD) & FD_CLOEXEC, 0);
  // The second pipe's write number now refers to the first pipe, so the byte must come out of the
  // first pipe's read end.
  ASSERT_TRUE(writeAll(second.write.get(), "z", 1));
  char byte = 0;
  EXPECT_EQ(readSome(first.read.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'z');
  EXPECT_FALSE(duplicateOnto(-1, second.write.get()));
}

TEST(TestDescriptors, TheClosedPortRefusesConnections) {
  const int port = closedLoopbackPort();
  ASSERT_GT(port, 0);
  ScopedFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  errno = 0;
  EXPECT_NE(::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(TestDescriptors, PortAcceptsOnceSomethingListensWithinTheBound) {
  // Both numbers lie outside 1 to 65535. Cut to 16 bits, 70000 would become 4464, a different and
  // possibly open port.
  EXPECT_FALSE(loopbackPortAccepts(0, 1000));
  EXPECT_FALSE(loopbackPortAccepts(70000, 1000));

  // Bound to the port but not listening yet: refused until the listen.
  ScopedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port in the address is still 0, so the kernel picks a free one; getsockname then reads
  // back which.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loopbackPortAccepts(port, 100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  // The thread uses the listener by reference and must be joined before the test returns. The
  // checks up to the join are EXPECTs because a failing ASSERT would return early and destroy a
  // joinable thread, which terminates the program.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::listen(listener.get(), 4);
  });
  // The clock starts after the thread does, so part of its 150 ms sleep may already be over; the
  // lower limit of 140 ms allows for that.
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loopbackPortAccepts(port, 10000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
  // Well under the 10 s bound: the helper has to notice the listener soon after it appears, not
  // wait the bound out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
  later.join();
  // A listener accepts at once.
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loopbackPortAccepts(port, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(TestDescriptors, ChangingTheOwnerNeedsRoot) {
  const ZVT::test::TempFolder folder("descriptors");
  const std::string path = folder.child("owned");
  ASSERT_TRUE(ScopedFd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)).valid());
  if (::geteuid() == 0) {
    // A file created by root has owner 0, so reading back 65534 shows that the call changed it.
    ASSERT_TRUE(changeOwner(path, 65534, 65534));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  } else {
    EXPECT_FALSE(changeOwner(path, 65534, 65534));
  }
}

TEST(TestDescriptors, FileTimesAndAccess) {
  const ZVT::test::TempFolder folder("descriptors");
  const std::string path = folder.child("f");
  // The mode 0400 governs later opens, not the one that creates the file, so O_WRONLY succeeds
  // here.
  ASSERT_TRUE(ScopedFd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0400)).valid());
  ASSERT_EQ(setFileTimes(path, 1000000000), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  // The error number is the return value itself, with 0 for success.
  EXPECT_EQ(setFileTimes(folder.child("missing"), 0), ENOENT);

  EXPECT_TRUE(mayRead(path));
  // Root may write whatever the mode says.
  EXPECT_EQ(mayWrite(path), ::geteuid() == 0);
  EXPECT_FALSE(mayRead(folder.child("missing")));
  EXPECT_FALSE(mayWrite(folder.child("missing")));
}

}  // namespace
}  // namespace ZVT::platform::testing
