#include "analytics/mem_prof_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ZVT {
namespace {

TEST(ParseProcessFileName, TakesOnlyCanonicalIdsOfTheGivenPrefix) {
  const std::string prefix = "zvt_memProfStorageVantry";
  struct Case {
    std::string name;
    std::optional<int32_t> id;
  };
  const Case cases[] = {
      {prefix + "12.json", 12},
      {prefix + "0.json", 0},
      {prefix + "2147483647.json", 2147483647},
      {prefix + "2147483648.json", std::nullopt},  // past a 32-bit id
      {prefix + "4294967308.json", std::nullopt},  // not process 12
      {prefix + "18446744073709551628.json", std::nullopt},
      {prefix + "007.json", std::nullopt},
      {prefix + "+7.json", std::nullopt},
      {prefix + "-7.json", std::nullopt},
      {prefix + " 7.json", std::nullopt},
      {prefix + "7 .json", std::nullopt},
      {prefix + "0x1f.json", std::nullopt},
      {prefix + ".json", std::nullopt},
      {prefix + "12.json.tmp", std::nullopt},
      {prefix + "12.JSON", std::nullopt},
      {prefix + "12", std::nullopt},
      {prefix + "json", std::nullopt},
      {prefix + "Lock12.json", std::nullopt},
      {"memProfStorageVantry12.json", std::nullopt},  // another environment's
      {std::string("zvt_memProfStorageVantry1\0"
                   "2.json",
                   31),
       std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseProcessFileName(c.name, prefix), c.id) << c.name;

  // The lock prefix is a longer session prefix: each name matches one only.
  EXPECT_EQ(parseProcessFileName("memProfStorageVantryLock13.json", kMemProfLockFilePrefix), 13);
  EXPECT_EQ(parseProcessFileName("memProfStorageVantryLock13.json", kMemProfSessionFilePrefix),
            std::nullopt);
  EXPECT_EQ(parseProcessFileName("memProfStorageVantry13.json", kMemProfSessionFilePrefix), 13);
}

}  // namespace
}  // namespace ZVT
