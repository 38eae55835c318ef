#include "telemetry/machine.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/machine_id.h"

namespace kestova::telemetry {
namespace {

const std::regex HEX64("[0-9a-f]{64}");

TEST(MachineIdentifier, IsSixtyFourLowerCaseHexDigitsThatStayTheSame) {
  const std::string id = machine_identifier("4c4c4544003510588036b4c04f4d3132", "");
  EXPECT_TRUE(std::regex_match(id, HEX64)) << id;
  EXPECT_EQ(machine_identifier("4c4c4544003510588036b4c04f4d3132", "other-host"), id);
  EXPECT_NE(machine_identifier("4c4c4544003510588036b4c04f4d3133", ""), id);
}

TEST(MachineIdentifier, IsSaltedSoTheRawMachineIdCannotBeLookedUp) {
  const std::string system_id = "4c4c4544003510588036b4c04f4d3132";
  const std::string id = machine_identifier(system_id, "");
  EXPECT_NE(id, platform::sha256_hex(system_id));
  EXPECT_EQ(id.find(system_id), std::string::npos);
}

TEST(MachineIdentifier, FallsBackToTheHostNameWithoutAMachineId) {
  const std::string id = machine_identifier("", "build-box");
  EXPECT_TRUE(std::regex_match(id, HEX64)) << id;
  EXPECT_NE(id, machine_identifier("", "other-box"));
  // A host name never collides with a machine id of the same text.
  EXPECT_NE(id, machine_identifier("build-box", ""));
}

TEST(MachineIdentifier, OfThisMachineIsStableFromCallToCall) {
  const std::string id = machine_identifier();
  EXPECT_TRUE(std::regex_match(id, HEX64)) << id;
  EXPECT_EQ(machine_identifier(), id);
}

}  // namespace
}  // namespace kestova::telemetry
