/*
 * Collects an input's bytes in memory, and in a file when a name is set. StartOutput begins the
 * run, WriteNextBlock moves one block per call until it answers false, and FinishOutput ends the
 * run. Lock guards Bytes, so Data can take a copy while blocks are still arriving.
 */
#include "tests/support/TestOutput.h"

#include <chrono>
#include <thread>

#include "audio/core/AuException.h"

namespace corvanel::test {

std::vector<std::uint8_t> TTestOut::Data() const {
    std::lock_guard lock(Lock);
    return Bytes;
}

void TTestOut::StartOutput() {
    ++Starts;
    if (StartDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(StartDelayMs));
    {
        std::lock_guard lock(Lock);
        Bytes.clear();
    }
    // Thrown after the clearing, so a failed start shows no bytes from an earlier run.
    if (FailStart) throw EAuException("Test start failure");
    if (!FileName().empty()) File = std::make_unique<TAuFileStream>(FileName(), TAuFileStream::fmCreate);
    Input()->BeginRead();
    Input()->BitsPerSample();
}

bool TTestOut::WriteNextBlock(bool Abort) {
    if (Abort) return false;
    const std::uint8_t* buffer = nullptr;
    std::uint32_t bytes = BlockBytes;
    // Read outside the lock, so a slow input does not hold up Data.
    Input()->ReadData(buffer, bytes);
    if (bytes == 0) return false;
    {
        std::lock_guard lock(Lock);
        Bytes.insert(Bytes.end(), buffer, buffer + bytes);
    }
    if (File) File->WriteBuffer(buffer, bytes);
    return true;
}

void TTestOut::FinishOutput() {
    ++Finishes;
    LastFinishSawStop = StopRequested();
    File.reset();
    if (Input() != nullptr) Input()->EndRead();
    // Thrown last, once the file is closed and the run ended.
    if (FailFinish) throw EAuException("Test finish failure");
}

}  // namespace corvanel::test
