#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/core/AuFileOut.h"
#include "audio/core/AuFileStream.h"

namespace corvanel::test {

// An output that stores the raw PCM of each run in a file (and in memory), and
// records what the worker did, for tests of the pipeline core.
class TTestOut : public TAuFileOut {
public:
    TTestOut() = default;

    std::vector<std::uint8_t> Data() const;
    std::atomic<int> Starts{0};
    std::atomic<int> Finishes{0};
    std::atomic<bool> LastFinishSawStop{false};
    std::atomic<bool> FailStart{false};
    std::atomic<bool> FailFinish{false};
    std::atomic<int> StartDelayMs{0};
    std::uint32_t BlockBytes = 4096;

protected:
    void StartOutput() override;
    bool WriteNextBlock(bool Abort) override;
    void FinishOutput() override;

private:
    mutable std::mutex Lock;
    std::vector<std::uint8_t> Bytes;
    std::unique_ptr<TAuFileStream> File;
};

}  // namespace corvanel::test
