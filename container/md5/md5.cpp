// MD5 (RFC 1321) over a stream of pieces of any size. Whole blocks of the caller's data are
// transformed where they lie; only a piece that completes an earlier partial block, the trailing
// remainder and, on little-endian hosts, misaligned blocks are copied.
#include "container/md5/md5.h"

#include <stdint.h>
#include <string.h>

namespace {

const md5_byte_t pad[64] = {0x80};

// Its first byte in memory tells the host's byte order: non-zero on a little-endian host.
const int w = 1;

// Block words are read in place from byte data; the attribute tells the compiler that such a
// word may alias bytes of any type.
typedef md5_word_t __attribute__((__may_alias__)) aliased_word;

// A form equivalent to the RFC's F with one operation less; G is formed in its own step below.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_ROTATE(x, n) (((x) << (n)) | ((x) >> (32 - (n))))
#define MD5_STEP(f, a, b, c, d, k, s, t)  \
  do {                                    \
    (a) += f((b), (c), (d)) + X[k] + (t); \
    (a) = MD5_ROTATE((a), (s)) + (b);     \
  } while (0)
// G's two terms never share a set bit, so their sum is their disjunction; the term without b is
// added first, off the chain of dependent operations that runs through b.
#define MD5_STEP_G(a, b, c, d, k, s, t) \
  do {                                  \
    (a) += ((c) & ~(d)) + X[k] + (t);   \
    (a) += (b) & (d);                   \
    (a) = MD5_ROTATE((a), (s)) + (b);   \
  } while (0)
// H and I have two forms. The device's ARM926 issues one instruction at a time, so there the
// fewest instructions are the fastest; an out-of-order x86-64 runs what does not wait on b
// beside the rest, so there the shortest chain through b is the fastest, and the first forms
// below add an operation to it (I's ~b without an AND-NOT, H's b ^ c in a pair's first step):
// together 7% slower there. The calls give I's constant less one, which the second forms add
// back.
#if defined(__arm__)
// H is b ^ c ^ d. The two steps of a pair share b ^ c: the second's H is of the first's result
// and the same b and c. One EOR less per pair.
#define MD5_STEP_H_PAIR(a, b, c, d, k1, s1, t1, k2, s2, t2) \
  do {                                                      \
    md5_word_t shared = (b) ^ (c);                          \
    (a) += (shared ^ (d)) + X[k1] + (t1);                   \
    (a) = MD5_ROTATE((a), (s1)) + (b);                      \
    (d) += (shared ^ (a)) + X[k2] + (t2);                   \
    (d) = MD5_ROTATE((d), (s2)) + (a);                      \
  } while (0)
// I is c ^ (b | ~d), which is ~(c ^ (d & ~b)), that is -(c ^ (d & ~b)) - 1: the complement
// becomes a subtraction and its 1 is taken from the constant, which leaves an AND-NOT (BIC), an
// EOR and a SUB.
#define MD5_STEP_I(a, b, c, d, k, s, t_less_one) \
  do {                                           \
    (a) += X[k] + (t_less_one);                  \
    (a) -= (c) ^ ((d) & ~(b));                   \
    (a) = MD5_ROTATE((a), (s)) + (b);            \
  } while (0)
#else
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP_H_PAIR(a, b, c, d, k1, s1, t1, k2, s2, t2) \
  do {                                                      \
    MD5_STEP(MD5_H, a, b, c, d, k1, s1, t1);                \
    MD5_STEP(MD5_H, d, a, b, c, k2, s2, t2);                \
  } while (0)
#define MD5_STEP_I(a, b, c, d, k, s, t_less_one) MD5_STEP(MD5_I, a, b, c, d, k, s, (t_less_one) + 1)
#endif

void md5_process(md5_state* state, const md5_byte_t* block) {
  md5_word_t a = state->chain[0];
  md5_word_t b = state->chain[1];
  md5_word_t c = state->chain[2];
  md5_word_t d = state->chain[3];
  md5_word_t local[16];
  const aliased_word* X;

  if (*reinterpret_cast<const md5_byte_t*>(&w) != 0) {
    if ((reinterpret_cast<uintptr_t>(block) & 3) == 0) {
      X = reinterpret_cast<const aliased_word*>(block);
    } else {
      memcpy(local, block, 64);
      X = local;
    }
  } else {
    for (int i = 0; i < 16; ++i) {
      const md5_byte_t* p = block + 4 * i;
      local[i] = static_cast<md5_word_t>(p[0]) | static_cast<md5_word_t>(p[1]) << 8 |
                 static_cast<md5_word_t>(p[2]) << 16 | static_cast<md5_word_t>(p[3]) << 24;
    }
    X = local;
  }

  MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478);
  MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756);
  MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db);
  MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee);
  MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf);
  MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a);
  MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613);
  MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501);
  MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8);
  MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af);
  MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1);
  MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be);
  MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122);
  MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193);
  MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e);
  MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821);

  MD5_STEP_G(a, b, c, d, 1, 5, 0xf61e2562);
  MD5_STEP_G(d, a, b, c, 6, 9, 0xc040b340);
  MD5_STEP_G(c, d, a, b, 11, 14, 0x265e5a51);
  MD5_STEP_G(b, c, d, a, 0, 20, 0xe9b6c7aa);
  MD5_STEP_G(a, b, c, d, 5, 5, 0xd62f105d);
  MD5_STEP_G(d, a, b, c, 10, 9, 0x02441453);
  MD5_STEP_G(c, d, a, b, 15, 14, 0xd8a1e681);
  MD5_STEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8);
  MD5_STEP_G(a, b, c, d, 9, 5, 0x21e1cde6);
  MD5_STEP_G(d, a, b, c, 14, 9, 0xc33707d6);
  MD5_STEP_G(c, d, a, b, 3, 14, 0xf4d50d87);
  MD5_STEP_G(b, c, d, a, 8, 20, 0x455a14ed);
  MD5_STEP_G(a, b, c, d, 13, 5, 0xa9e3e905);
  MD5_STEP_G(d, a, b, c, 2, 9, 0xfcefa3f8);
  MD5_STEP_G(c, d, a, b, 7, 14, 0x676f02d9);
  MD5_STEP_G(b, c, d, a, 12, 20, 0x8d2a4c8a);

  MD5_STEP_H_PAIR(a, b, c, d, 5, 4, 0xfffa3942, 8, 11, 0x8771f681);
  MD5_STEP_H_PAIR(c, d, a, b, 11, 16, 0x6d9d6122, 14, 23, 0xfde5380c);
  MD5_STEP_H_PAIR(a, b, c, d, 1, 4, 0xa4beea44, 4, 11, 0x4bdecfa9);
  MD5_STEP_H_PAIR(c, d, a, b, 7, 16, 0xf6bb4b60, 10, 23, 0xbebfbc70);
  MD5_STEP_H_PAIR(a, b, c, d, 13, 4, 0x289b7ec6, 0, 11, 0xeaa127fa);
  MD5_STEP_H_PAIR(c, d, a, b, 3, 16, 0xd4ef3085, 6, 23, 0x04881d05);
  MD5_STEP_H_PAIR(a, b, c, d, 9, 4, 0xd9d4d039, 12, 11, 0xe6db99e5);
  MD5_STEP_H_PAIR(c, d, a, b, 15, 16, 0x1fa27cf8, 2, 23, 0xc4ac5665);

  MD5_STEP_I(a, b, c, d, 0, 6, 0xf4292243);
  MD5_STEP_I(d, a, b, c, 7, 10, 0x432aff96);
  MD5_STEP_I(c, d, a, b, 14, 15, 0xab9423a6);
  MD5_STEP_I(b, c, d, a, 5, 21, 0xfc93a038);
  MD5_STEP_I(a, b, c, d, 12, 6, 0x655b59c2);
  MD5_STEP_I(d, a, b, c, 3, 10, 0x8f0ccc91);
  MD5_STEP_I(c, d, a, b, 10, 15, 0xffeff47c);
  MD5_STEP_I(b, c, d, a, 1, 21, 0x85845dd0);
  MD5_STEP_I(a, b, c, d, 8, 6, 0x6fa87e4e);
  MD5_STEP_I(d, a, b, c, 15, 10, 0xfe2ce6df);
  MD5_STEP_I(c, d, a, b, 6, 15, 0xa3014313);
  MD5_STEP_I(b, c, d, a, 13, 21, 0x4e0811a0);
  MD5_STEP_I(a, b, c, d, 4, 6, 0xf7537e81);
  MD5_STEP_I(d, a, b, c, 11, 10, 0xbd3af234);
  MD5_STEP_I(c, d, a, b, 2, 15, 0x2ad7d2ba);
  MD5_STEP_I(b, c, d, a, 9, 21, 0xeb86d390);

  state->chain[0] += a;
  state->chain[1] += b;
  state->chain[2] += c;
  state->chain[3] += d;
}

}  // namespace

extern "C" {

void md5_init(md5_state* state) {
  state->bit_count[0] = 0;
  state->bit_count[1] = 0;
  state->chain[0] = 0x67452301;
  state->chain[1] = 0xefcdab89;
  state->chain[2] = 0x98badcfe;
  state->chain[3] = 0x10325476;
}

void md5_append(md5_state* state, const md5_byte_t* data, int32_t nbytes) {
  if (nbytes <= 0) {
    return;
  }
  const md5_byte_t* p = data;
  md5_word_t left = static_cast<md5_word_t>(nbytes);
  md5_word_t offset = (state->bit_count[0] >> 3) & 63;
  md5_word_t nbits = left << 3;

  state->bit_count[1] += left >> 29;
  state->bit_count[0] += nbits;
  if (state->bit_count[0] < nbits) {
    state->bit_count[1] += 1;
  }

  if (offset != 0) {
    md5_word_t copy = offset + left > 64 ? 64 - offset : left;
    memcpy(state->buffer + offset, p, copy);
    if (offset + copy < 64) {
      return;
    }
    p += copy;
    left -= copy;
    md5_process(state, state->buffer);
  }

  for (; left >= 64; p += 64, left -= 64) {
    md5_process(state, p);
  }

  if (left != 0) {
    memcpy(state->buffer, p, left);
  }
}

void md5_finish(md5_state* state, md5_byte_t digest[16]) {
  md5_byte_t length[8];
  for (unsigned i = 0; i < 8; ++i) {
    length[i] = static_cast<md5_byte_t>(state->bit_count[i >> 2] >> ((i & 3) << 3));
  }
  md5_append(state, pad, static_cast<int32_t>(((55 - (state->bit_count[0] >> 3)) & 63) + 1));
  md5_append(state, length, 8);
  for (unsigned i = 0; i < 16; ++i) {
    digest[i] = static_cast<md5_byte_t>(state->chain[i >> 2] >> ((i & 3) << 3));
  }
}

}  // extern "C"
