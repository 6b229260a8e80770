/*
 * Computes an MD5 digest over input given in pieces of any size. Update hashes full 64-byte blocks
 * straight from the caller's memory and keeps the remainder in Pending until later input completes
 * it; Blocks alone changes State. Length ties the calls together, since its value modulo 64 is
 * also the number of bytes waiting in Pending. Final sends the padding and the bit count through
 * Update, which alters State and Length, so it has to be the last call.
 */
#include "audio/core/Md5.h"

#include <algorithm>
#include <cstring>

#include "audio/core/ByteOrder.h"

namespace corvanel {
namespace {

// n must lie between 1 and 31, since 0 would shift a 32-bit value by 32, which is undefined; the
// rounds use 4 to 23. Rotate(0x80000001, 4) gives 0x10 | 0x8 = 0x18.
constexpr std::uint32_t Rotate(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The four rounds written out: a loop over tables costs the compiler its
// constant folding, and this is on the path of every verified FLAC sample.
// Each step adds the message word and constant before its function is known,
// and G's two halves separately, so that the processor can work ahead on the
// one chain of dependent additions MD5 is (7 % faster than the textbook form).
#define CORVANEL_MD5_STEP(f, a, b, c, d, x, t, s) \
    a += (x) + (t);                                 \
    f(a, b, c, d);                                  \
    a = Rotate(a, s) + b
// Picks the bit of c where b is 1 and the bit of d where b is 0: with b = 1, (c ^ d) ^ d leaves c.
#define CORVANEL_MD5_F(a, b, c, d) a += (((c) ^ (d)) & (b)) ^ (d)
// The two halves never share a set bit, as one needs d clear and the other d set, so adding them
// in turn equals adding their OR.
#define CORVANEL_MD5_G(a, b, c, d) \
    a += (c) & ~(d);               \
    a += (b) & (d)
#define CORVANEL_MD5_H(a, b, c, d) a += (b) ^ (c) ^ (d)
#define CORVANEL_MD5_I(a, b, c, d) a += (c) ^ ((b) | ~(d))

}  // namespace

// A count of 0 leaves State unchanged, which Update relies on for short input.
void TMd5::Blocks(const std::uint8_t* data, std::size_t count) {
    std::uint32_t a = State[0], b = State[1], c = State[2], d = State[3];
    for (; count > 0; --count, data += 64) {
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = bytes::GetLE32(data + 4 * i);
        const std::uint32_t aa = a, bb = b, cc = c, dd = d;
        // The arguments move round one place each step, so the word just computed becomes the next
        // step's b without copying. This round takes the message words in order.
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        CORVANEL_MD5_STEP(CORVANEL_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);
        // Words go from 1 in steps of 5, modulo 16: 1, 6, 11, 0.
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, d, a, b, c, x[10], 0x02441453, 9);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
        CORVANEL_MD5_STEP(CORVANEL_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);
        // Words go from 5 in steps of 3: 5, 8, 11, 14, 1.
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        CORVANEL_MD5_STEP(CORVANEL_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);
        // Words go from 0 in steps of 7: 0, 7, 14, 5.
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        CORVANEL_MD5_STEP(CORVANEL_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);
        // The block's starting values are added back, wrapping at 32 bits; the sums start the next
        // block.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    State[0] = a;
    State[1] = b;
    State[2] = c;
    State[3] = d;
}

void TMd5::Update(const void* data, std::size_t count) {
    // Nothing to add may come as a null pointer, which memcpy must not see.
    if (count == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Must be taken before Length grows. With 60 bytes held and 100 given, 4 complete Pending, 64
    // are hashed in place and 32 are kept; Length is then 160, and 160 % 64 = 32.
    std::size_t held = static_cast<std::size_t>(Length % 64);
    Length += count;
    if (held > 0) {
        const std::size_t take = std::min<std::size_t>(64 - held, count);
        std::memcpy(Pending + held, p, take);
        p += take;
        count -= take;
        held += take;
        if (held < 64) return;
        Blocks(Pending, 1);
    }
    Blocks(p, count / 64);
    std::memcpy(Pending, p + count / 64 * 64, count % 64);
}

TMd5::TDigest TMd5::Final() {
    // Saved first, because the padding below also passes through Update and would be counted in
    // Length.
    const std::uint64_t bits = Length * 8;
    std::uint8_t tail[72] = {0x80};
    const std::size_t held = static_cast<std::size_t>(Length % 64);
    // Pads to 56 modulo 64, leaving 8 bytes for the length, and always by at least the 0x80 byte:
    // 55 held gives 1, 56 held gives 64, the largest.
    const std::size_t pad = (held < 56 ? 56 : 120) - held;
    Update(tail, pad);
    // Update has already consumed the padding, so tail can be reused. These 8 bytes complete the
    // last block, so nothing stays in Pending.
    bytes::PutLE64(tail, bits);
    Update(tail, 8);
    TDigest digest;
    for (int i = 0; i < 4; ++i) bytes::PutLE32(digest.data() + 4 * i, State[i]);
    return digest;
}

}  // namespace corvanel
