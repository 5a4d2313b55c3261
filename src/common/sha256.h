// SHA-256 and HMAC-SHA-256, small and allocation-free: the remote keys its
// session cookie with them.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t sha256_size = 32;

struct sha256_state {
    uint32_t h[8];
    uint64_t length;  // bytes so far
    unsigned char block[64];
    size_t used;      // bytes waiting in block
};

void sha256_init(sha256_state *s);
void sha256_update(sha256_state *s, const void *data, size_t size);
void sha256_final(sha256_state *s, unsigned char out[sha256_size]);

void hmac_sha256(const void *key, size_t key_size, const void *message, size_t message_size,
                 unsigned char out[sha256_size]);
