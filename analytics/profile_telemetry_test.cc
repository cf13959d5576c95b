/*
 * Checks which service ProfileTelemetry::get() hands out: the plain form without a creator,
 * otherwise whatever the installed creator makes. The first test drives the plain form through its
 * notices, injected statistics and record limit; the second swaps in DerivedProfileTelemetry and
 * then falls back. The creator is static state shared by both, so each test sets it before calling
 * get().
 */
#include "analytics/profile_telemetry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ZVT::Profiler {
namespace {

// What profile telemetry proper would install: a service of its own.
class DerivedProfileTelemetry final : public ProfileTelemetry {
 public:
  static ProfileTelemetry* make() { return new DerivedProfileTelemetry(); }
  // The fixed 0.5 needs no setStatValue call, which tells this service apart from the plain form.
  std::optional<double> getStatValue(std::string_view name) override {
    if (name == "batteryLevel") return 0.5;
    return std::nullopt;
  }
};

TEST(ProfileTelemetry, TheLeastFormRecordsNoticesAndAnswersInjectedStatistics) {
  // A program that links profile telemetry has its creator installed.
  const ProfileTelemetry::Creator installed = ProfileTelemetry::getCreator();
  ProfileTelemetry::setCreator(nullptr);
  SubsystemHandle<ProfileTelemetry> telemetry = ProfileTelemetry::get();
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry.getName(), "ProfileTelemetry");
  telemetry->initializeSession();
  telemetry->onPlaySessionStart();
  telemetry->onPlaySessionEnd();
  telemetry->onAppSessionStart();
  telemetry->onAppSessionEnd();
  EXPECT_EQ(telemetry->notices(),
            (std::vector<std::string>{"initializeSession", "onPlaySessionStart", "onPlaySessionEnd",
                                      "onAppSessionStart", "onAppSessionEnd"}));

  EXPECT_EQ(telemetry->getStatValue("batteryLevel"), std::nullopt);
  telemetry->setStatValue("batteryLevel", 0.9);
  telemetry->setStatValue("thermalStatus", 0.0);
  // Replaces the 0.9 set above, so the lookup must give 0.8.
  telemetry->setStatValue("batteryLevel", 0.8);
  EXPECT_EQ(telemetry->getStatValue("batteryLevel"), 0.8);
  // A stored 0.0 is an answer and must stay distinct from nullopt.
  EXPECT_EQ(telemetry->getStatValue("thermalStatus"), 0.0);
  EXPECT_EQ(telemetry->getStatValue("battery"), std::nullopt);
  telemetry->clearStatValues();
  EXPECT_EQ(telemetry->getStatValue("batteryLevel"), std::nullopt);

  // The record keeps the newest notices only.
  for (size_t i = 0; i < ProfileTelemetry::kRecordedNotices; ++i) telemetry->onAppSessionEnd();
  // One notice more than the record holds: the five from the start of the test have been pushed
  // out, and this one must come last.
  telemetry->onPlaySessionEnd();
  const std::vector<std::string> notices = telemetry->notices();
  ASSERT_EQ(notices.size(), ProfileTelemetry::kRecordedNotices);
  EXPECT_EQ(notices.front(), "onAppSessionEnd");
  EXPECT_EQ(notices.back(), "onPlaySessionEnd");
  ProfileTelemetry::setCreator(installed);
}

TEST(ProfileTelemetry, TheDefaultFactoryMakesWhatTheInstalledCreatorMakes) {
  ProfileTelemetry::setCreator(&DerivedProfileTelemetry::make);
  {
    SubsystemHandle<ProfileTelemetry> telemetry = ProfileTelemetry::get();
    EXPECT_NE(dynamic_cast<DerivedProfileTelemetry*>(telemetry.get()), nullptr);
    EXPECT_EQ(telemetry->getStatValue("batteryLevel"), 0.5);
  }
  ProfileTelemetry::setCreator(nullptr);
  // The last handle took the derived service with it; the next is the
  // least form again.
  SubsystemHandle<ProfileTelemetry> telemetry = ProfileTelemetry::get();
  EXPECT_EQ(dynamic_cast<DerivedProfileTelemetry*>(telemetry.get()), nullptr);
  // An empty record shows that this is a new service, not one left from an earlier get().
  EXPECT_TRUE(telemetry->notices().empty());
}

}  // namespace
}  // namespace ZVT::Profiler
