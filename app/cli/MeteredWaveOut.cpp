#include "app/cli/MeteredWaveOut.h"

namespace corvanel {

void TMeteredWaveOut::StartOutput() {
    FSamples.store(0, std::memory_order_release);
    FrameBytes = 0;
    TWaveOut::StartOutput();
    TAuInput& input = *Input();
    FrameBytes = input.FrameBytes();
    FBytesPerSecond.store(FrameBytes * static_cast<std::int64_t>(input.SampleRate()), std::memory_order_release);
}

void TMeteredWaveOut::FinishOutput() {
    // Taken first: the base may raise when it cannot complete the file.
    if (const TAuInput* input = Input(); input != nullptr && FrameBytes > 0)
        FSamples.store(input->Position() / FrameBytes, std::memory_order_release);
    TWaveOut::FinishOutput();
}

}  // namespace corvanel
