// MD5 message digest (RFC 1321) over a byte stream that arrives in pieces of any size.
// The caller owns the state; the module allocates nothing and keeps no changing global data,
// so computations on different states never touch each other.
#ifndef ORVEL_CONTAINER_MD5_MD5_H
#define ORVEL_CONTAINER_MD5_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t md5_byte_t;
typedef uint32_t md5_word_t;

// Between calls the first ((bit_count[0] >> 3) & 63) bytes of buffer are the message bytes
// received since the last complete block; the fill is always derived from bit_count[0].
typedef struct md5_state {
  md5_word_t bit_count[2]; /* message length in bits mod 2^64, low word first */
  md5_word_t chain[4];     /* chaining values A, B, C, D */
  md5_byte_t buffer[64];   /* bytes of the current incomplete block */
} md5_state;

void md5_init(md5_state* state);

// A count of 0 or less leaves the state unchanged.
void md5_append(md5_state* state, const md5_byte_t* data, int32_t nbytes);

// Pads, appends the length and writes the 16-byte digest. The state is not cleared; use it
// again only after md5_init.
void md5_finish(md5_state* state, md5_byte_t digest[16]);

#ifdef __cplusplus
}
#endif

#endif
