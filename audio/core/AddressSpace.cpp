#include "audio/core/AddressSpace.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace corvanel {
namespace {

// glibc's arenas beside the main one reserve this much each (HEAP_MAX_SIZE).
constexpr std::uint64_t kArenaReservation = std::uint64_t{64} << 20;

}  // namespace

std::uint64_t AddressSpaceLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return limit.rlim_cur;
}

std::uint64_t AddressSpaceInUse() {
    // The first field of statm is the whole mapped size, in pages.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void FitMallocArenasToLimit() {
    const std::uint64_t limit = AddressSpaceLimit();
    if (limit == 0) return;
    const std::uint64_t arenas = std::max<std::uint64_t>(1, limit / 4 / kArenaReservation);
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::min<std::uint64_t>(arenas, 1024)));
}

namespace {

// The address space left under a limit of `limit` bytes.
std::uint64_t AddressSpaceLeft(std::uint64_t limit) {
    const std::uint64_t inUse = AddressSpaceInUse();
    return limit > inUse ? limit - inUse : 0;
}

}  // namespace

unsigned WorkersWithinAddressSpace(unsigned wanted) {
    const std::uint64_t limit = AddressSpaceLimit();
    if (limit == 0) return wanted;
    const std::uint64_t left = AddressSpaceLeft(limit);
    const std::uint64_t fit = left > kLateLibraryAddressSpace ? (left - kLateLibraryAddressSpace) / kWorkerAddressSpace : 0;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(fit, 1, std::max(wanted, 1u)));
}

bool RoomForAWorker() {
    const std::uint64_t limit = AddressSpaceLimit();
    return limit == 0 || AddressSpaceLeft(limit) >= kWorkerAddressSpace;
}

}  // namespace corvanel
