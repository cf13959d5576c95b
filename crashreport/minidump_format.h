// The on-disk minidump format: the records of Microsoft's public MINIDUMP_*
// documentation that a Linux x86_64 dump uses, the Linux stream numbers, and
// this library's own annotations stream. Every record is little-endian and
// 4-byte packed, exactly as the format lays it out; the static_asserts pin
// the sizes the documentation gives.
#pragma once

#include <cstdint>

namespace crashpad {

inline constexpr uint32_t kMinidumpSignature = 0x504D444D;  // "MDMP"
inline constexpr uint32_t kMinidumpVersion = 0xA793;

enum MinidumpStreamType : uint32_t {
  kMinidumpStreamThreadList = 3,
  kMinidumpStreamModuleList = 4,
  kMinidumpStreamMemoryList = 5,
  kMinidumpStreamException = 6,
  kMinidumpStreamSystemInfo = 7,
  kMinidumpStreamMiscInfo = 15,
  // Linux streams: the raw bytes of the named file.
  kMinidumpStreamLinuxCpuInfo = 0x47670003,     // /proc/cpuinfo
  kMinidumpStreamLinuxProcStatus = 0x47670004,  // /proc/PID/status
  kMinidumpStreamLinuxLsbRelease = 0x47670005,  // /etc/os-release
  kMinidumpStreamLinuxCmdLine = 0x47670006,     // /proc/PID/cmdline
  kMinidumpStreamLinuxEnviron = 0x47670007,     // never written
  kMinidumpStreamLinuxAuxv = 0x47670008,        // /proc/PID/auxv
  kMinidumpStreamLinuxMaps = 0x47670009,        // /proc/PID/maps
  // This library's annotations (layout in minidump_annotations.h).
  kMinidumpStreamAnnotations = 0x5A560001,
};

// Stream types a user-stream data source may not take: the ones this writer
// produces itself, and the environment.
constexpr bool isReservedMinidumpStreamType(uint32_t type) {
  switch (type) {
    case kMinidumpStreamThreadList:
    case kMinidumpStreamModuleList:
    case kMinidumpStreamMemoryList:
    case kMinidumpStreamException:
    case kMinidumpStreamSystemInfo:
    case kMinidumpStreamMiscInfo:
    case kMinidumpStreamLinuxCpuInfo:
    case kMinidumpStreamLinuxProcStatus:
    case kMinidumpStreamLinuxLsbRelease:
    case kMinidumpStreamLinuxCmdLine:
    case kMinidumpStreamLinuxEnviron:
    case kMinidumpStreamLinuxAuxv:
    case kMinidumpStreamLinuxMaps:
    case kMinidumpStreamAnnotations:
    case 0:  // unused stream
      return true;
    default:
      return false;
  }
}

inline constexpr uint16_t kMinidumpCpuArchitectureAmd64 = 9;
inline constexpr uint32_t kMinidumpOsLinux = 0x8201;

// The ELF build id as a module's CodeView record: this signature ("BpEL"
// read as a little-endian number) followed by the build-id bytes.
inline constexpr uint32_t kCodeViewSignatureElfBuildId = 0x4270454C;

#pragma pack(push, 4)

struct MinidumpLocationDescriptor {
  uint32_t dataSize;
  uint32_t rva;
};

struct MinidumpMemoryDescriptor {
  uint64_t startOfMemoryRange;
  MinidumpLocationDescriptor memory;
};

struct MinidumpHeader {
  uint32_t signature;
  uint32_t version;
  uint32_t numberOfStreams;
  uint32_t streamDirectoryRva;
  uint32_t checkSum;
  uint32_t timeDateStamp;
  uint64_t flags;
};

struct MinidumpDirectory {
  uint32_t streamType;
  MinidumpLocationDescriptor location;
};

struct MinidumpThread {
  uint32_t threadId;
  uint32_t suspendCount;
  uint32_t priorityClass;
  uint32_t priority;
  uint64_t teb;
  MinidumpMemoryDescriptor stack;
  MinidumpLocationDescriptor threadContext;
};

struct MinidumpVsFixedFileInfo {
  uint32_t signature;
  uint32_t strucVersion;
  uint32_t fileVersionMs;
  uint32_t fileVersionLs;
  uint32_t productVersionMs;
  uint32_t productVersionLs;
  uint32_t fileFlagsMask;
  uint32_t fileFlags;
  uint32_t fileOs;
  uint32_t fileType;
  uint32_t fileSubtype;
  uint32_t fileDateMs;
  uint32_t fileDateLs;
};

struct MinidumpModule {
  uint64_t baseOfImage;
  uint32_t sizeOfImage;
  uint32_t checkSum;
  uint32_t timeDateStamp;
  uint32_t moduleNameRva;  // a MINIDUMP_STRING
  MinidumpVsFixedFileInfo versionInfo;
  MinidumpLocationDescriptor cvRecord;
  MinidumpLocationDescriptor miscRecord;
  uint64_t reserved0;
  uint64_t reserved1;
};

inline constexpr int kMinidumpExceptionMaximumParameters = 15;

struct MinidumpException {
  uint32_t exceptionCode;   // Linux: the signal number
  uint32_t exceptionFlags;  // Linux: siginfo si_code
  uint64_t exceptionRecord;
  uint64_t exceptionAddress;  // Linux: siginfo si_addr
  uint32_t numberParameters;
  uint32_t unusedAlignment;
  uint64_t exceptionInformation[kMinidumpExceptionMaximumParameters];
};

struct MinidumpExceptionStream {
  uint32_t threadId;
  uint32_t alignment;
  MinidumpException exceptionRecord;
  MinidumpLocationDescriptor threadContext;
};

struct MinidumpSystemInfo {
  uint16_t processorArchitecture;
  uint16_t processorLevel;
  uint16_t processorRevision;
  uint8_t numberOfProcessors;
  uint8_t productType;
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;
  uint32_t csdVersionRva;  // a MINIDUMP_STRING: the full kernel version text
  uint16_t suiteMask;
  uint16_t reserved2;
  // The x86 form of the CPU union.
  uint32_t vendorId[3];
  uint32_t versionInformation;
  uint32_t featureInformation;
  uint32_t amdExtendedCpuFeatures;
};

inline constexpr uint32_t kMinidumpMiscProcessId = 0x1;
inline constexpr uint32_t kMinidumpMiscProcessTimes = 0x2;

struct MinidumpMiscInfo {
  uint32_t sizeOfInfo;
  uint32_t flags1;
  uint32_t processId;
  uint32_t processCreateTime;  // seconds since 1970
  uint32_t processUserTime;    // seconds
  uint32_t processKernelTime;  // seconds
};

#pragma pack(pop)

// Naturally aligned already, so not packed: its fields can be bound to
// references.
// The AMD64 CONTEXT record.
inline constexpr uint32_t kContextAmd64 = 0x00100000;
inline constexpr uint32_t kContextAmd64Control = kContextAmd64 | 0x1;
inline constexpr uint32_t kContextAmd64Integer = kContextAmd64 | 0x2;
inline constexpr uint32_t kContextAmd64Segments = kContextAmd64 | 0x4;
inline constexpr uint32_t kContextAmd64FloatingPoint = kContextAmd64 | 0x8;
inline constexpr uint32_t kContextAmd64DebugRegisters = kContextAmd64 | 0x10;
inline constexpr uint32_t kContextAmd64All = kContextAmd64 | 0x1F;

struct MinidumpUint128 {
  uint64_t lo;
  uint64_t hi;
};

// The FXSAVE image, as the kernel and the format both lay it out.
struct MinidumpXmmSaveArea32 {
  uint16_t controlWord;
  uint16_t statusWord;
  uint8_t tagWord;  // abridged
  uint8_t reserved1;
  uint16_t errorOpcode;
  uint32_t errorOffset;
  uint16_t errorSelector;
  uint16_t reserved2;
  uint32_t dataOffset;
  uint16_t dataSelector;
  uint16_t reserved3;
  uint32_t mxCsr;
  uint32_t mxCsrMask;
  MinidumpUint128 floatRegisters[8];
  MinidumpUint128 xmmRegisters[16];
  uint8_t reserved4[96];
};

struct MinidumpContextAmd64 {
  uint64_t p1Home, p2Home, p3Home, p4Home, p5Home, p6Home;
  uint32_t contextFlags;
  uint32_t mxCsr;
  uint16_t cs, ds, es, fs, gs, ss;
  uint32_t eflags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  MinidumpXmmSaveArea32 fltSave;
  MinidumpUint128 vectorRegister[26];
  uint64_t vectorControl;
  uint64_t debugControl;
  uint64_t lastBranchToRip;
  uint64_t lastBranchFromRip;
  uint64_t lastExceptionToRip;
  uint64_t lastExceptionFromRip;
};

static_assert(sizeof(MinidumpHeader) == 32);
static_assert(sizeof(MinidumpDirectory) == 12);
static_assert(sizeof(MinidumpThread) == 48);
static_assert(sizeof(MinidumpModule) == 108);
static_assert(sizeof(MinidumpMemoryDescriptor) == 16);
static_assert(sizeof(MinidumpExceptionStream) == 168);
static_assert(sizeof(MinidumpSystemInfo) == 56);
static_assert(sizeof(MinidumpMiscInfo) == 24);
static_assert(sizeof(MinidumpXmmSaveArea32) == 512);
static_assert(sizeof(MinidumpContextAmd64) == 0x4D0);

}  // namespace crashpad
