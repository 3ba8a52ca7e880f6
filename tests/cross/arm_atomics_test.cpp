// The __sync helpers an ARMv5 program calls for its atomic operations (the CPU has no exclusive
// loads and stores): in the musl build cmake/toolchains/arm-linux-kuser-atomics.c, in the glibc
// build GCC's runtime; both are built on the kernel's compare-and-swap helper. The C++ library's
// reference counts, guard variables and handler pointers go through them, so an error here would
// show only as rare misbehaviour of the upgrader. They are called here by their own names, so that
// what runs is the helper whatever the compiler would make of an atomic operation, and under
// qemu-arm modelling the device's CPU (ARM926EJ-S).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// The byte helpers are declared to return the whole register: GCC's runtime leaves the old byte
// sign-extended in it, and the compilers that call them use only its low byte, as ByteOf does.
extern "C" {
unsigned int SyncValCompareAndSwap4(volatile void* ptr, unsigned int expected,
                                    unsigned int desired) __asm__("__sync_val_compare_and_swap_4");
unsigned int SyncValCompareAndSwap1Register(
    volatile void* ptr, unsigned char expected,
    unsigned char desired) __asm__("__sync_val_compare_and_swap_1");
unsigned int SyncLockTestAndSet4(volatile void* ptr,
                                 unsigned int value) __asm__("__sync_lock_test_and_set_4");
unsigned int SyncLockTestAndSet1Register(volatile void* ptr,
                                         unsigned char value) __asm__("__sync_lock_test_and_set_1");
unsigned int SyncFetchAndAdd4(volatile void* ptr,
                              unsigned int value) __asm__("__sync_fetch_and_add_4");
unsigned int SyncFetchAndSub4(volatile void* ptr,
                              unsigned int value) __asm__("__sync_fetch_and_sub_4");
}

namespace {

unsigned char ByteOf(unsigned int reg) { return static_cast<unsigned char>(reg); }

unsigned char SyncValCompareAndSwap1(volatile void* ptr, unsigned char expected,
                                     unsigned char desired) {
  return ByteOf(SyncValCompareAndSwap1Register(ptr, expected, desired));
}

unsigned char SyncLockTestAndSet1(volatile void* ptr, unsigned char value) {
  return ByteOf(SyncLockTestAndSet1Register(ptr, value));
}

// What a volatile location holds, as a plain value for the comparisons.
template <typename T>
T Load(const volatile T& location) {
  return location;
}

// Three words, the middle one operated on: the outer ones show a store that strays.
struct Words {
  alignas(4) volatile uint32_t word[3] = {0xa5a5a5a5u, 0, 0x5a5a5a5au};
  void ExpectOuterWordsUntouched() const {
    EXPECT_EQ(Load(word[0]), 0xa5a5a5a5u);
    EXPECT_EQ(Load(word[2]), 0x5a5a5a5au);
  }
};

// Values with the top bit set catch a sign extension on the way through the kernel's int helper.
TEST(ArmAtomicsTest, WordOperationsReturnTheOldValueAndStoreOnlyTheirWord) {
  struct Case {
    const char* name;
    uint32_t initial;
    uint32_t operand;   // the value to store or add; for compare-and-swap the desired value
    uint32_t expected;  // compare-and-swap only
  };
  const Case cases[] = {
      {"small", 1, 2, 1},
      {"top bit", 0x80000000u, 0xffffffffu, 0x80000000u},
      {"all ones", 0xffffffffu, 0x7fffffffu, 0xffffffffu},
      {"mismatch", 5, 9, 6},
      {"mismatch in the top bit only", 0x80000001u, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Words w;
    w.word[1] = c.initial;
    EXPECT_EQ(SyncValCompareAndSwap4(&w.word[1], c.expected, c.operand), c.initial);
    EXPECT_EQ(Load(w.word[1]), c.initial == c.expected ? c.operand : c.initial);
    w.ExpectOuterWordsUntouched();

    w.word[1] = c.initial;
    EXPECT_EQ(SyncLockTestAndSet4(&w.word[1], c.operand), c.initial);
    EXPECT_EQ(Load(w.word[1]), c.operand);
    w.ExpectOuterWordsUntouched();

    w.word[1] = c.initial;
    EXPECT_EQ(SyncFetchAndAdd4(&w.word[1], c.operand), c.initial);
    EXPECT_EQ(Load(w.word[1]), static_cast<uint32_t>(c.initial + c.operand));  // wraps
    EXPECT_EQ(SyncFetchAndSub4(&w.word[1], c.operand),
              static_cast<uint32_t>(c.initial + c.operand));
    EXPECT_EQ(Load(w.word[1]), c.initial);
    w.ExpectOuterWordsUntouched();
  }
}

// The kernel swaps whole words: a byte operation must change its own byte, at each of the four
// places in a word, and store the other seven bytes around it back as they were.
TEST(ArmAtomicsTest, ByteOperationsChangeOnlyTheirByteAtEveryPlaceInAWord) {
  const unsigned char around[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  struct Case {
    const char* name;
    unsigned char initial;
    unsigned char value;     // stored by test-and-set; desired by compare-and-swap
    unsigned char expected;  // compare-and-swap only
  };
  const Case cases[] = {
      {"small", 0x01, 0x02, 0x01},
      {"top bit", 0x80, 0xff, 0x80},
      {"to zero", 0xff, 0x00, 0xff},
      {"mismatch", 0x10, 0x20, 0x11},
      {"mismatch in the top bit only", 0x81, 0x00, 0x01},
  };
  for (const Case& c : cases) {
    for (size_t place = 0; place < 4; ++place) {
      SCOPED_TRACE(std::string(c.name) + ", byte " + std::to_string(place));
      alignas(4) volatile unsigned char bytes[8];
      auto reset = [&] {
        for (size_t i = 0; i < 8; ++i) bytes[i] = around[i];
        bytes[place + 2] = c.initial;  // bytes 2..5: every place, in the first and second word
      };
      auto expect_others_untouched = [&] {
        for (size_t i = 0; i < 8; ++i) {
          if (i != place + 2) {
            EXPECT_EQ(Load(bytes[i]), around[i]) << "byte " << i;
          }
        }
      };
      volatile unsigned char* target = &bytes[place + 2];

      reset();
      EXPECT_EQ(SyncLockTestAndSet1(target, c.value), c.initial);
      EXPECT_EQ(Load(*target), c.value);
      expect_others_untouched();

      reset();
      EXPECT_EQ(SyncValCompareAndSwap1(target, c.expected, c.value), c.initial);
      EXPECT_EQ(Load(*target), c.initial == c.expected ? c.value : c.initial);
      expect_others_untouched();
    }
  }
}

// Two threads at once: a counter raised through compare-and-swap loops and fetch-and-add loses no
// increment, and bytes of one word, each owned by one thread and changed only through the byte
// helpers, never see another thread's word store undo theirs.
TEST(ArmAtomicsTest, ConcurrentUpdatesLoseNothing) {
  const unsigned kRounds = 20000;
  alignas(4) volatile uint32_t counter = 0;
  alignas(4) volatile unsigned char shared[4] = {0, 0, 0, 0};
  std::vector<unsigned> lost(2, 0);
  auto work = [&](size_t me) {
    volatile unsigned char* mine = &shared[me];
    for (unsigned round = 0; round < kRounds; ++round) {
      uint32_t seen = counter;
      for (;;) {
        uint32_t before = SyncValCompareAndSwap4(&counter, seen, seen + 1);
        if (before == seen) break;
        seen = before;
      }
      SyncFetchAndAdd4(&counter, 1);
      unsigned char next = static_cast<unsigned char>(round + 1);
      if (SyncLockTestAndSet1(mine, next) != static_cast<unsigned char>(round)) ++lost[me];
      unsigned char last = static_cast<unsigned char>(next + 100);
      if (SyncValCompareAndSwap1(mine, next, last) != next) ++lost[me];
      if (SyncLockTestAndSet1(mine, next) != last) ++lost[me];
    }
  };
  std::thread other(work, 1);
  work(0);
  other.join();
  EXPECT_EQ(Load(counter), 4 * kRounds);
  EXPECT_EQ(lost[0], 0u);
  EXPECT_EQ(lost[1], 0u);
  EXPECT_EQ(Load(shared[0]), static_cast<unsigned char>(kRounds));
  EXPECT_EQ(Load(shared[1]), static_cast<unsigned char>(kRounds));
  EXPECT_EQ(Load(shared[2]), 0);
  EXPECT_EQ(Load(shared[3]), 0);
}

}  // namespace
