#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvanel {

// What a clipboard reader found, before the names are taken out: whether a
// file-list form was announced and the bytes that arrived within the wait.
struct TSelectionBytes {
    // Tells selections apart where the source can: a new copy gets a new
    // value, a selection announced again keeps it. Empty where that cannot
    // be known.
    std::optional<std::uint64_t> Selection;
    bool Announced = false;
    std::string Bytes;
};

// The forms a file list comes in, most wanted first (the window's drop target
// and the clipboard readers agree on them).
inline constexpr const char* kClipboardListFormats[] = {"text/uri-list", "x-special/gnome-copied-files"};

// The one wait a clipboard owner gets for the whole of its answer: an owner
// that stopped must not hold the user's list for long, a live one answers a
// list of names in a few milliseconds.
inline constexpr std::chrono::milliseconds kClipboardWait{2000};

// Reads from `fd` until its end or until `deadline`; false when the deadline
// came first or reading failed. The descriptor stays open.
bool ReadUntilEnd(int fd, std::string& bytes, std::chrono::steady_clock::time_point deadline);

}  // namespace corvanel
