/*
 * Builds integers from single bytes by shifting and takes them apart the same way, so results
 * depend neither on the host's byte order nor on the pointer's alignment. The free functions work
 * on raw pointers and check no length: the caller must make sure that the whole field is there.
 * ByteWriter appends to a vector instead, so it needs no room set aside.
 */
#pragma once

// Little- and big-endian field access for file formats. Every header reader and
// writer in the project goes through these, so byte order lives in one place.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvanel::bytes {

// The four bytes at p are the chunk or box name `id` ("RIFF", "COMM").
inline bool HasId(const std::uint8_t* p, std::string_view id) {
    // Stops at the first mismatch; an empty id matches without reading p.
    for (std::size_t i = 0; i < id.size(); ++i)
        if (p[i] != static_cast<std::uint8_t>(id[i])) return false;
    return true;
}

inline std::uint16_t GetLE16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetLE32(const std::uint8_t* p) {
    // Each byte is widened before its shift; as a promoted int, a p[3] of 0x80 or more would reach
    // the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t GetLE64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(GetLE32(p)) | (static_cast<std::uint64_t>(GetLE32(p + 4)) << 32);
}
inline std::uint16_t GetBE16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t GetBE24(const std::uint8_t* p) {
    // The top eight bits stay zero with no sign extension: FF FF FF gives 16777215, not -1.
    return (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
}
inline std::uint32_t GetBE32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

inline void PutLE16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLE32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutLE64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutBE32(std::uint8_t* p, std::uint32_t v) {
    // The shifts run 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

// Appends fields to a growing byte vector, for building headers.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& out) : Out(out) {}
    ByteWriter& Tag(const char (&fourcc)[5]) {
        // The array's fifth char is the literal's terminator, which is left out.
        Out.insert(Out.end(), fourcc, fourcc + 4);
        return *this;
    }
    ByteWriter& LE16(std::uint16_t v) { return Put(v, 2); }
    ByteWriter& LE32(std::uint32_t v) { return Put(v, 4); }
    ByteWriter& LE64(std::uint64_t v) { return Put(v, 8); }
    ByteWriter& Raw(std::span<const std::uint8_t> data) {
        Out.insert(Out.end(), data.begin(), data.end());
        return *this;
    }

private:
    ByteWriter& Put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) Out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // Held by reference, so the vector must outlive the writer.
    std::vector<std::uint8_t>& Out;
};

}  // namespace corvanel::bytes
