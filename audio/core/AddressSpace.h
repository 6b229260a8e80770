#pragma once

#include <cstdint>

namespace corvanel {

// What a conversion costs in address space, which an address-space limit
// (ulimit -v, RLIMIT_AS) caps. A library that meets the limit gets a null
// allocation, which libvorbis, among others, does not check: the program
// must stay well inside the limit rather than rely on failures reported.

// What a worker adds while it converts: its thread's and its writer's
// stacks, its decoder's state and buffers, measured at about 2.2 MiB for
// every format, with room for a long file's segment decoders.
inline constexpr std::uint64_t kWorkerAddressSpace = std::uint64_t{16} << 20;
// What FFmpeg maps when the first WMA, Monkey's Audio or TTA file loads it:
// its four libraries and the hundred-odd beneath them, 180 MiB on Debian 12.
inline constexpr std::uint64_t kLateLibraryAddressSpace = std::uint64_t{192} << 20;

// The soft address-space limit in bytes, 0 when there is none.
std::uint64_t AddressSpaceLimit();
// The address space the process has mapped now.
std::uint64_t AddressSpaceInUse();

// Under an address-space limit, glibc's malloc is held to as many arenas as
// a quarter of the limit takes: each thread that allocates otherwise gets an
// arena of its own, which reserves 64 MiB of address space at once, so that
// eight threads reserved 512 MiB while using a few. Without a limit nothing
// changes. Call before any thread starts.
void FitMallocArenasToLimit();

// How many of `wanted` workers fit, each taking kWorkerAddressSpace, beside
// what is mapped now and the libraries loaded later; `wanted` without a
// limit, never fewer than one (a file that needs FFmpeg then fails to load
// it when FFmpeg's share is missing).
unsigned WorkersWithinAddressSpace(unsigned wanted);

// Whether one more worker fits beside what is mapped now, asked before each
// file: FFmpeg, loaded by an earlier file, may have left too little. Always
// true without a limit.
bool RoomForAWorker();

// A file's failure when no worker fits.
inline constexpr const char* kAddressSpaceShortText =
    "The address-space limit (ulimit -v) leaves too little to convert a file.";

}  // namespace corvanel
