#pragma once

#include <memory>
#include <vector>

#include "audio/core/AuInput.h"

namespace corvanel {

// The PCM of several inputs, one after the other, as one source: a track of
// an album whose files hold one track each begins in one file and ends in
// the head of the next (its gap). Every part must have the first one's
// format; each runs in turn, so its own checks (a stated length, damage)
// fail the whole as they would fail the part.
class TChainedInput : public TAuInput {
public:
    // At least one part; each set up for its run (its range applied).
    explicit TChainedInput(std::vector<std::unique_ptr<TAuInput>> parts);
    ~TChainedInput() override;

    std::uint32_t BitsPerSample() override { return Parts.front()->BitsPerSample(); }
    std::uint32_t Channels() override { return Parts.front()->Channels(); }
    std::uint32_t SampleRate() override { return Parts.front()->SampleRate(); }
    bool FloatSamples() override { return Parts.front()->FloatSamples(); }

protected:
    void StartInput() override;
    void FinishInput() override;
    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;

private:
    // Opens part `index`'s run, raising what kept it from starting.
    void StartPart(std::size_t index);

    std::vector<std::unique_ptr<TAuInput>> Parts;
    std::size_t Current = 0;
};

}  // namespace corvanel
