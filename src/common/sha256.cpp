#include "common/sha256.h"

#include <string.h>

namespace {

const uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

uint32_t rotr(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

void compress(uint32_t h[8], const unsigned char *block)
{
    uint32_t w[64];
    for (int t = 0; t < 16; t++)
        w[t] = uint32_t(block[4 * t]) << 24 | uint32_t(block[4 * t + 1]) << 16 |
               uint32_t(block[4 * t + 2]) << 8 | uint32_t(block[4 * t + 3]);
    for (int t = 16; t < 64; t++) {
        uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int t = 0; t < 64; t++) {
        uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                      round_constants[t] + w[t];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

}  // namespace

void sha256_init(sha256_state *s)
{
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(s->h, initial, sizeof(initial));
    s->length = 0;
    s->used = 0;
}

void sha256_update(sha256_state *s, const void *data, size_t size)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    s->length += size;
    while (size > 0) {
        size_t n = sizeof(s->block) - s->used;
        if (n > size)
            n = size;
        memcpy(s->block + s->used, p, n);
        s->used += n;
        p += n;
        size -= n;
        if (s->used == sizeof(s->block)) {
            compress(s->h, s->block);
            s->used = 0;
        }
    }
}

void sha256_final(sha256_state *s, unsigned char out[sha256_size])
{
    uint64_t bits = s->length * 8;
    unsigned char pad[72] = {0x80};
    // To 56 bytes past a block's start, then the length in 8 bytes.
    size_t pad_size = (s->used < 56 ? 56 : 120) - s->used;
    for (int k = 0; k < 8; k++)
        pad[pad_size + size_t(k)] = (unsigned char)(bits >> (56 - 8 * k));
    sha256_update(s, pad, pad_size + 8);
    for (int k = 0; k < 8; k++)
        for (int b = 0; b < 4; b++)
            out[4 * k + b] = (unsigned char)(s->h[k] >> (24 - 8 * b));
}

void hmac_sha256(const void *key, size_t key_size, const void *message, size_t message_size,
                 unsigned char out[sha256_size])
{
    unsigned char block[64] = {};
    if (key_size > sizeof(block)) {
        sha256_state k;
        sha256_init(&k);
        sha256_update(&k, key, key_size);
        sha256_final(&k, block);
    } else if (key_size > 0) {
        memcpy(block, key, key_size);
    }
    unsigned char pad[64];
    for (size_t k = 0; k < sizeof(pad); k++)
        pad[k] = block[k] ^ 0x36;
    unsigned char inner[sha256_size];
    sha256_state s;
    sha256_init(&s);
    sha256_update(&s, pad, sizeof(pad));
    sha256_update(&s, message, message_size);
    sha256_final(&s, inner);
    for (size_t k = 0; k < sizeof(pad); k++)
        pad[k] = block[k] ^ 0x5c;
    sha256_init(&s);
    sha256_update(&s, pad, sizeof(pad));
    sha256_update(&s, inner, sizeof(inner));
    sha256_final(&s, out);
}
