#pragma once

#include <memory>

#include "audio/core/AuInput.h"

namespace corvanel {

// The PCM of a WAVE file (RIFF or RF64; integer PCM of 8 to 32 bits or
// 32-bit float, plain or extensible), delivered as its data chunk holds it.
// Album images are often such files, split by the cue sheet beside them; a
// WAV file is otherwise what the program writes, not a source of its own.
// The length is the data chunk's: data that ends before it is a cut file.
class TWaveIn : public TAuFileIn {
public:
    TWaveIn();

protected:
    std::unique_ptr<TAuReader> OpenReader(const TReaderSource& source) override;

private:
    struct TFile;
};

}  // namespace corvanel
