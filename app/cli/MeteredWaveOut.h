#pragma once

#include <atomic>
#include <cstdint>

#include "audio/wave/WaveOut.h"

namespace corvanel {

// The WAV writer, also telling how fast its source decodes and how much it
// gave. The rates are taken by the run, which alone may ask the input for
// its format, and published for the progress line's thread.
class TMeteredWaveOut final : public TWaveOut {
public:
    // PCM bytes per second of audio, 0 until a run has started.
    std::int64_t BytesPerSecond() const { return FBytesPerSecond.load(std::memory_order_acquire); }
    // Sample frames the last run's source delivered.
    std::int64_t Samples() const { return FSamples.load(std::memory_order_acquire); }

protected:
    void StartOutput() override;
    void FinishOutput() override;

private:
    std::atomic<std::int64_t> FBytesPerSecond{0};
    std::atomic<std::int64_t> FSamples{0};
    std::int64_t FrameBytes = 0;
};

}  // namespace corvanel
