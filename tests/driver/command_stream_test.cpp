// The command buffer: what goes in comes out as the shell will see it, numbers as plain unsigned
// decimal, and an emptied buffer carries nothing into the next command.
#include "driver/command_stream.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

namespace orvel {
namespace upgrader {
namespace {

TEST(CommandStreamTest, TextsComeOutAsTheyWentIn) {
  CommandStream command;
  EXPECT_EQ(command.Text(), "");
  const std::string quoted("'/tmp/wd feeder'\\''s' &");
  command << "pkill -9 " << quoted << "";
  EXPECT_EQ(command.Text(), "pkill -9 '/tmp/wd feeder'\\''s' &");
  // A std::string keeps every byte; a C text ends at its terminator.
  command << std::string("a\0b", 3) << "c\0d";
  EXPECT_EQ(command.Text(), "pkill -9 '/tmp/wd feeder'\\''s' &" + std::string("a\0bc", 4));
}

TEST(CommandStreamTest, NumbersAreUnsignedDecimal) {
  const uint32_t zero = 0;
  const uint32_t largest = UINT32_MAX;
  const struct {
    unsigned long value;
    const char* text;
  } kCases[] = {
      {zero, "0"},
      {1u, "1"},
      {9u, "9"},
      {10u, "10"},
      {1000000u, "1000000"},  // no separators
      {largest - 1u, "4294967294"},
      {largest, "4294967295"},
  };
  for (const auto& c : kCases) {
    CommandStream command;
    command << c.value;
    EXPECT_EQ(command.Text(), c.text) << c.text;
  }
  // The stale-file search around a time stamp of 0: one below it wraps to the largest value.
  CommandStream command;
  const uint32_t stamp = zero;
  command << "'ud" << stamp << "*' 'ud" << stamp - 1u << "*' 'ud" << stamp + 1u << "*'";
  EXPECT_EQ(command.Text(), "'ud0*' 'ud4294967295*' 'ud1*'");
}

TEST(CommandStreamTest, ClearingLeavesNothingForTheNextCommand) {
  CommandStream command;
  command << "mount -t tmpfs -o size=30M /tmp/ramdisk/" << 4294967295u;
  command.Clear();
  EXPECT_EQ(command.Text(), "");
  command << "rm /etc/upgrade_started";
  EXPECT_EQ(command.Text(), "rm /etc/upgrade_started");
  command.Clear();
  command << static_cast<unsigned long>(UINT32_MAX);
  EXPECT_EQ(command.Text(), "4294967295");
  command.Clear();
  command.Clear();
  EXPECT_EQ(command.Text(), "");
}

}  // namespace
}  // namespace upgrader
}  // namespace orvel
