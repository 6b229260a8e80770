#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/window/ClipboardSelection.h"

namespace corvanel {

// Reads the X clipboard's file list over a connection of its own, within one
// wait for the whole answer (the list of forms and the list itself), so that
// an owner that does not answer costs one bounded wait.
TSelectionBytes ReadX11Clipboard(std::chrono::steady_clock::time_point deadline);

// Reads the X clipboard on a thread of its own, so that the window answers
// the user while an owner takes its time.
class TX11ClipboardReader {
public:
    // Called on the reader's thread with each read's result.
    using TSink = std::function<void(TSelectionBytes)>;
    explicit TX11ClipboardReader(TSink sink);
    TX11ClipboardReader(const TX11ClipboardReader&) = delete;
    TX11ClipboardReader& operator=(const TX11ClipboardReader&) = delete;
    // Waits for a read in progress to end (at most its one wait).
    ~TX11ClipboardReader();

    // Asks for a read of the selection numbered `selection`. Requests made
    // while a read runs are merged into one read after it, of the latest.
    void Request(std::uint64_t selection);

private:
    void Run();

    const TSink Sink;
    std::mutex Lock;
    std::condition_variable Wanted;
    std::optional<std::uint64_t> Pending;
    bool Quit = false;
    std::thread Thread;
};

}  // namespace corvanel
