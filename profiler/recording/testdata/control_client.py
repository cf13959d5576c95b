#!/usr/bin/env python3
"""An independent peer of the profiler's control socket.

Written from the socket's frame rule (a little-endian u32 length, then at
most 4,096 bytes; one reply frame per request, empty for none; the empty
request is the version handshake) and the control channel's message
layout (a 32-byte header: u32 0, "A0BF", u16 command, u16 channel 1,
u32 sequence, u16 kind 1025, u8 reply flag, u8 encoding 0, u32 chunk id 1,
u32 size twice, then the payload).

    control_client.py SOCKET HOST_PID [--streams]

Checks, and exits non-zero with the reason on the first that fails:
the handshake, commands and malformed messages each answered by exactly
one frame, frames that are too long or cut short closing the connection
while the listener goes on, a second connection waiting for the first,
another user kept out by the folder and refused by the user check, and
no internet socket held by the host. Prints "refused pid=N uid=U" for
the peer the user check refused.

With --streams (the host's stream commands switched on) it also checks
the stream status reply (28 bytes), a file stream started with the name
"run1" and stopped, and the names the host refuses.
"""

import os
import socket
import stat
import struct
import sys
import time

MAGIC = 0x46423041
KIND = 1025
FRAME_MAX = 4096
OTHER_USER = 65534


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)


def connect(path, timeout=5.0):
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.settimeout(timeout)
    peer.connect(path)
    return peer


def send_frame(peer, data, stated=None):
    peer.sendall(struct.pack("<I", len(data) if stated is None else stated) + data)


def recv_exact(peer, count):
    data = b""
    while len(data) < count:
        part = peer.recv(count - len(data))
        if not part:
            return None
        data += part
    return data


def recv_frame(peer):
    header = recv_exact(peer, 4)
    if header is None:
        return None
    (length,) = struct.unpack("<I", header)
    check(length <= FRAME_MAX, "reply frame of %d bytes" % length)
    data = recv_exact(peer, length)
    check(data is not None, "reply frame cut short")
    return data


def closed_by_host(peer):
    """Whether the host closes the connection without a reply."""
    try:
        return peer.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def message(command, payload, sequence, magic=MAGIC):
    return struct.pack("<IIHHIHBBIII", 0, magic, command, 1, sequence, KIND, 0, 0, 1,
                       len(payload), len(payload)) + payload


def check_reply(reply, command, sequence):
    """A reply is empty, or a reply message to exactly this request."""
    if len(reply) == 0:
        return
    check(len(reply) >= 32, "reply of %d bytes" % len(reply))
    (zero, magic, got_command, channel, got_sequence, kind, flag, encoding, chunk, decoded,
     stored) = struct.unpack("<IIHHIHBBIII", reply[:32])
    check((zero, magic, kind, flag, encoding, chunk) == (0, MAGIC, KIND, 1, 0, 1),
          "reply header %r" % (reply[:32],))
    check((got_command, channel, got_sequence) == (command, 1, sequence),
          "reply to command %d sequence %d" % (got_command, got_sequence))
    check(decoded == stored == len(reply) - 32, "reply sizes")


def handshake(peer):
    send_frame(peer, b"")
    reply = recv_frame(peer)
    check(reply is not None and len(reply) == 20, "handshake reply %r" % (reply,))
    words = struct.unpack("<5I", reply)
    check(words[:4] == (0x00010001, 0x00010001, 0x00010001, 0x00010000),
          "version words %r" % (words[:4],))
    check(words[4] == 0, "host status %d" % words[4])


def commands(path):
    peer = connect(path)
    handshake(peer)
    requests = [
        (10, b"\x01"),
        (40, struct.pack("<I", 128)),
        (10004, b"\x00"),
        (60, struct.pack("<I", 9)),
    ]
    for sequence, (command, payload) in enumerate(requests, start=1):
        send_frame(peer, message(command, payload, sequence))
        reply = recv_frame(peer)
        check(reply is not None, "no reply frame to command %d" % command)
        check_reply(reply, command, sequence)
    # Messages the channel drops get an empty frame; the connection stays.
    for bad in (message(10, b"\x01", 7, magic=0x12345678), b"\x00" * 7,
                message(10, b"\x01", 8)[:-1], message(10, b"\x01\x01", 9)):
        send_frame(peer, bad)
        check(recv_frame(peer) == b"", "malformed message answered")
    handshake(peer)
    peer.close()


def result_of(peer, command, payload, sequence):
    """The payload of the host's reply to one command, or None for none."""
    send_frame(peer, message(command, payload, sequence))
    reply = recv_frame(peer)
    check(reply is not None, "no reply frame to command %d" % command)
    if len(reply) == 0:
        return None
    check_reply(reply, command, sequence)
    return reply[32:]


def stream_table(name, slot):
    """The start-file-stream table, a flatbuffer without size prefix:
    root offset, a vtable of two fields (0: the name string, 1: u32 slot),
    the table, then the string, NUL-terminated and padded to 4 bytes."""
    raw = name.encode()
    vtable = struct.pack("<HHHH", 8, 12, 4, 8)
    table_at = 4 + len(vtable)
    string_at = table_at + 12
    table = struct.pack("<iII", table_at - 4, string_at - (table_at + 4), slot)
    string = struct.pack("<I", len(raw)) + raw + b"\x00"
    string += b"\x00" * (-len(string) % 4)
    return struct.pack("<I", table_at) + vtable + table + string


def streams(path):
    peer = connect(path)
    handshake(peer)
    status = result_of(peer, 10004, b"\x00", 1)
    check(status is not None and len(status) == 28, "status reply %r" % (status,))
    check(status == b"\x00" * 28, "status of no stream %r" % (status,))
    for sequence, name in enumerate(("a" * 17, "run-1", "run_1", "run 1"), start=2):
        got = result_of(peer, 10001, stream_table(name, 0), sequence)
        check(got == b"\x00", "name %r answered %r" % (name, got))
    got = result_of(peer, 10001, stream_table("run1", 0), 10)
    check(got == b"\x01", "run1 answered %r" % (got,))
    # Recording: the status shows it once the host's frames ran.
    deadline = time.monotonic() + 20
    while True:
        status = result_of(peer, 10004, b"\x00", 11)
        if status[0] == 1 or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    check(status[0] == 1 and status[1:4] == b"\x00" * 3, "recording status %r" % (status,))
    got = result_of(peer, 10002, b"\x00", 12)
    check(got == b"\x01", "stop answered %r" % (got,))
    peer.close()


def broken_frames(path):
    # Too long: closed without reading on.
    peer = connect(path)
    send_frame(peer, b"", stated=FRAME_MAX + 1)
    check(closed_by_host(peer), "oversized frame kept the connection")
    peer.close()
    # Cut short: the peer stops writing in the middle of a frame.
    peer = connect(path)
    send_frame(peer, b"\x00" * 10, stated=100)
    peer.shutdown(socket.SHUT_WR)
    check(closed_by_host(peer), "cut frame kept the connection")
    peer.close()
    # The listener goes on.
    peer = connect(path)
    handshake(peer)
    peer.close()


def second_connection_waits(path):
    first = connect(path)
    handshake(first)
    second = connect(path)
    send_frame(second, b"")
    second.settimeout(0.5)
    try:
        got = second.recv(1)
        fail("second connection served while the first was (%r)" % got)
    except socket.timeout:
        pass
    first.close()
    second.settimeout(5.0)
    handshake_rest = recv_exact(second, 24)
    check(handshake_rest is not None and handshake_rest[:4] == struct.pack("<I", 20),
          "second connection not served after the first")
    second.close()


def as_other_user(action):
    """Runs action() in a child switched to another user; its exit code."""
    child = os.fork()
    if child == 0:
        code = 1
        try:
            os.setgroups([])
            os.setgid(OTHER_USER)
            os.setuid(OTHER_USER)
            code = action()
        except BaseException as error:  # the child never returns to the caller
            print("child: %r" % (error,))
        os._exit(code)
    _, status = os.waitpid(child, 0)
    return child, os.waitstatus_to_exitcode(status)


def other_user(path):
    if os.geteuid() != 0:
        print("skipped: switching to another user needs root")
        return

    def kept_out():
        try:
            connect(path)
        except PermissionError:
            return 0
        print("child: connected through the private folder")
        return 1

    _, code = as_other_user(kept_out)
    check(code == 0, "another user reached the socket through its folder")

    # A test's folders opened to others: the socket's folder and the one
    # it lies in, and the socket itself.
    folder = os.path.dirname(path)
    opened = [(name, stat.S_IMODE(os.stat(name).st_mode))
              for name in (os.path.dirname(folder), folder, path)]
    for name, _ in opened:
        os.chmod(name, 0o777 if name == path else 0o711)
    try:
        def refused():
            peer = connect(path)
            try:
                send_frame(peer, b"")
            except (BrokenPipeError, ConnectionResetError):
                return 0  # closed before the request was even taken
            return 0 if closed_by_host(peer) else 1

        child, code = as_other_user(refused)
    finally:
        for name, mode in opened:
            os.chmod(name, mode)
    check(code == 0, "another user's connection was answered")
    print("refused pid=%d uid=%d" % (child, OTHER_USER))


def socket_inodes(pid):
    inodes = set()
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def no_internet_socket(pid):
    held = socket_inodes(pid)
    check(held, "the host holds no socket at all")
    for table in ("tcp", "tcp6", "udp", "udp6"):
        try:
            with open("/proc/net/" + table) as lines:
                next(lines)
                for line in lines:
                    inode = line.split()[9]
                    check(inode not in held, "the host holds a socket of /proc/net/" + table)
        except FileNotFoundError:
            pass


def main():
    path, pid = sys.argv[1], int(sys.argv[2])
    check(stat.S_ISSOCK(os.lstat(path).st_mode), "no socket at " + path)
    check(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700, "folder not 0700")
    commands(path)
    if "--streams" in sys.argv[3:]:
        streams(path)
    broken_frames(path)
    second_connection_waits(path)
    other_user(path)
    no_internet_socket(pid)
    print("ok")


if __name__ == "__main__":
    main()
