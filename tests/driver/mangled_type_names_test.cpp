// The upgrader's stand-in for the runtime's demangler: it declines every name, and an exception
// that reaches std::terminate all the same still ends the process with the runtime's message and
// abort(), the type named as the compiler encoded it.
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>

namespace {

TEST(MangledTypeNamesTest, TheDemanglerDeclinesEveryName) {
  int status = 0;
  size_t length = 0;
  EXPECT_EQ(abi::__cxa_demangle("St13runtime_error", NULL, &length, &status), nullptr);
  EXPECT_EQ(status, -2);
  EXPECT_EQ(abi::__cxa_demangle("_Z4mainv", NULL, NULL, NULL), nullptr);
}

// Called through a pointer, so that no compiler sees the throw inside the noexcept function.
void (*volatile thrower)() = [] { throw std::runtime_error("out of memory, say"); };

void ThrowPastNoexcept() noexcept { thrower(); }

TEST(MangledTypeNamesTest, AnExceptionThatEscapesStillEndsTheProcess) {
  EXPECT_EXIT(ThrowPastNoexcept(), ::testing::KilledBySignal(SIGABRT), "St13runtime_error");
}

}  // namespace
