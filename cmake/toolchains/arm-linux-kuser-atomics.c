/* Atomic helpers for ARMv5 programs built by zig 0.11, linked into every program of the ARM musl
 * build (cmake/toolchains/arm-linux-musleabi.cmake names this file).
 *
 * Why it exists: the device's ARM926EJ-S (ARMv5TEJ) has no exclusive loads and stores (ldrex and
 * strex came with ARMv6), so the compiler turns every atomic operation into a call. The C++
 * library's atomics (reference counts of exceptions and shared pointers, guard variables of
 * local statics, the terminate and new handlers) call __atomic_* of zig's compiler runtime,
 * which implements those with the __sync_* functions below and leaves these undefined on ARMv5
 * Linux: the upgrader does not link without them. GCC's runtime (libgcc) has them, built on the
 * same kernel helper, which is why the glibc build needs nothing like this.
 *
 * How: an ARMv5 CPU can compare and swap atomically only with the kernel's help. Linux maps a page
 * of user helpers at the top of every ARM process (Documentation/arm/kernel_user_helpers.txt):
 * __kuser_cmpxchg at 0xffff0fc0 (helper version 2 on, which Linux 2.6.35 has) stores newval at
 * *ptr if *ptr holds oldval, as one atomic step (on a uniprocessor the kernel restarts the
 * sequence when it was interrupted) with whatever memory barriers the CPU needs, and returns 0
 * when it stored, non-zero when it did not. __kuser_memory_barrier at 0xffff0fa0 (version 3 on)
 * orders memory accesses. Both are called like ordinary functions.
 *
 * The compiler declares these functions itself (builtins), so they are defined under other C
 * names and given the runtime's names as assembler labels.
 */
#include <stdint.h>

typedef int kuser_cmpxchg_t(int oldval, int newval, volatile int* ptr);
typedef void kuser_memory_barrier_t(void);
#define kuser_cmpxchg (*(kuser_cmpxchg_t*)0xffff0fc0)
#define kuser_memory_barrier (*(kuser_memory_barrier_t*)0xffff0fa0)

unsigned int orvel_sync_val_compare_and_swap_4(
    volatile void* ptr, unsigned int expected,
    unsigned int desired) __asm__("__sync_val_compare_and_swap_4");
unsigned char orvel_sync_val_compare_and_swap_1(
    volatile void* ptr, unsigned char expected,
    unsigned char desired) __asm__("__sync_val_compare_and_swap_1");
unsigned int orvel_sync_lock_test_and_set_4(volatile void* ptr, unsigned int value) __asm__(
    "__sync_lock_test_and_set_4");
unsigned char orvel_sync_lock_test_and_set_1(volatile void* ptr, unsigned char value) __asm__(
    "__sync_lock_test_and_set_1");
unsigned int orvel_sync_fetch_and_add_4(volatile void* ptr,
                                        unsigned int value) __asm__("__sync_fetch_and_add_4");
unsigned int orvel_sync_fetch_and_sub_4(volatile void* ptr,
                                        unsigned int value) __asm__("__sync_fetch_and_sub_4");

enum step {
  STORE,             /* the bits become operand's */
  STORE_IF_EXPECTED, /* the same, if they hold expected; otherwise nothing is stored */
  ADD                /* the bits become their sum with operand */
};

/* One atomic step on the bits of mask in the 32-bit word at word_ptr (4-byte aligned), leaving
 * the word's other bits as they are; operand and expected are in mask's place. Returns the word
 * as it was. The kernel's helper stores only if the word still holds what was read, so the
 * step is taken again, on the new word, when another thread changed any of its bits
 * meanwhile. */
static uint32_t update_word(volatile void* word_ptr, uint32_t mask, enum step step,
                            uint32_t operand, uint32_t expected) {
  volatile int* word = (volatile int*)word_ptr;
  for (;;) {
    uint32_t old = (uint32_t)*word;
    if (step == STORE_IF_EXPECTED && (old & mask) != expected) {
      /* Nothing stored, but the caller still gets the full barrier of a __sync operation. */
      kuser_memory_barrier();
      return old;
    }
    uint32_t bits = step == ADD ? old + operand : operand;
    uint32_t replacement = (old & ~mask) | (bits & mask);
    if (kuser_cmpxchg((int)old, (int)replacement, word) == 0) {
      return old;
    }
  }
}

/* The byte operations: the kernel's helper swaps whole aligned words, so a byte is changed in
 * its word and the other three bytes are stored back as they were read. */
static unsigned int byte_shift(volatile void* ptr) {
  unsigned int index = (unsigned int)((uintptr_t)ptr & 3u);
#ifdef __ARMEB__
  index = 3u - index;
#endif
  return index * 8u;
}

static unsigned char update_byte(volatile void* ptr, enum step step, unsigned char operand,
                                 unsigned char expected) {
  unsigned int shift = byte_shift(ptr);
  volatile void* word = (volatile void*)((uintptr_t)ptr & ~(uintptr_t)3u);
  uint32_t old = update_word(word, 0xffu << shift, step, (uint32_t)operand << shift,
                             (uint32_t)expected << shift);
  return (unsigned char)(old >> shift);
}

/* Each returns what ptr held before. */

unsigned int orvel_sync_val_compare_and_swap_4(volatile void* ptr, unsigned int expected,
                                               unsigned int desired) {
  return update_word(ptr, 0xffffffffu, STORE_IF_EXPECTED, desired, expected);
}

unsigned char orvel_sync_val_compare_and_swap_1(volatile void* ptr, unsigned char expected,
                                                unsigned char desired) {
  return update_byte(ptr, STORE_IF_EXPECTED, desired, expected);
}

unsigned int orvel_sync_lock_test_and_set_4(volatile void* ptr, unsigned int value) {
  return update_word(ptr, 0xffffffffu, STORE, value, 0);
}

unsigned char orvel_sync_lock_test_and_set_1(volatile void* ptr, unsigned char value) {
  return update_byte(ptr, STORE, value, 0);
}

unsigned int orvel_sync_fetch_and_add_4(volatile void* ptr, unsigned int value) {
  return update_word(ptr, 0xffffffffu, ADD, value, 0);
}

unsigned int orvel_sync_fetch_and_sub_4(volatile void* ptr, unsigned int value) {
  return update_word(ptr, 0xffffffffu, ADD, 0u - value, 0);
}
