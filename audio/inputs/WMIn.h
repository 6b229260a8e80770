#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/core/AuInput.h"
#include "audio/inputs/WmSource.h"

namespace corvanel {

enum class TChannelsNumber : std::uint8_t { cnMaxAvailable = 0, cnMonoOrStereo = 1, cn5dot1 = 2, cn7dot1 = 3 };

// The channel request an OutputChannels value stands for: -1 climbs to the
// largest format offered, 0 keeps the output's own channels and rate, 6 and
// 8 ask for that many speakers.
int ChannelRequest(TChannelsNumber channels);

// What the walk over the outputs' formats has recorded so far.
struct TWmSelection {
    std::uint32_t Channels = 0;
    std::uint32_t SampleRate = 0;
    std::uint32_t BitsPerSample = 0;
    bool HasAudio = false;
    std::uint32_t OutputNumber = 0;
};

// Walks the formats one audio output offers for a channel request and
// records each format that qualifies; the last one wins. `native` is the
// output's format before any setting was made. Returns the index of the
// format to apply, or -1 when none qualifies (the selection is then left as
// it was).
int WalkOutputFormats(int request, const TWmWaveFormat& native, std::uint32_t output,
                      const std::vector<TWmWaveFormat>& formats, TWmSelection& selection);

// The formats one output offers, in this order: PCM at the source's rate;
// 8 and 16 bits, and 24 for sources of more than 16 bits; the source's
// channels cut to two, all of them with discrete output, and the speaker
// configuration's count (6 or 8) when one is set. Channels that cannot be
// mixed (more than eight with no stated layout: nothing says which speaker
// each one feeds) are offered only as they are.
std::vector<TWmWaveFormat> OfferedFormats(std::uint32_t sourceChannels, std::uint32_t sampleRate,
                                          std::uint32_t sourceBits, bool discrete, std::uint32_t speakers,
                                          bool mixable = true);

// The announced length of a file: its "Duration" (100-nanosecond units) in
// hundredths of a second, and the frames and bytes that gives.
struct TWmLength {
    std::int32_t DurationCs = 0;
    std::int64_t SampleCount = 0;
    std::int64_t Size = 0;
};
TWmLength WmLength(std::uint64_t duration, std::uint32_t sampleRate, std::uint32_t channels,
                   std::uint32_t bitsPerSample);


// WMA files, and MP3 files too, chosen by their content: an ASF header goes
// to FFmpeg (TWmaSource), anything else to libmpg123 (TMp3Source), or to
// FFmpeg where libmpg123 is missing. The sources' PCM is passed on without
// a copy.
class TWMIn : public TAuFileIn {
public:
    // Outside a run this input delivers nothing instead of failing.
    TWMIn() : TAuFileIn(nullptr) {}

    bool HighPrecision() const { return FHighPrecision; }
    // Ignored during a run and while OutputChannels asks for more than mono
    // or stereo; a file already opened is opened again with the new setting.
    void SetHighPrecision(bool value);
    TChannelsNumber OutputChannels() const { return FOutputChannels; }
    // Ignored during a run; anything but cnMonoOrStereo also turns
    // HighPrecision on. A file already opened is opened again with the new
    // setting.
    void SetOutputChannels(TChannelsNumber value);

    // The announced duration of the file the last reader opened; 0 when it
    // could not be opened.
    std::int32_t DurationCs() const { return FDurationCs; }

protected:
    std::unique_ptr<TAuReader> OpenReader(const TReaderSource& source) override;

private:
    // The source over an open file, in the format the settings chose.
    struct TFile;

    std::int32_t FDurationCs = 0;
    bool FHighPrecision = false;
    TChannelsNumber FOutputChannels = TChannelsNumber::cnMonoOrStereo;
};

// MP3 files go through the same input with the same rules, decoded by
// libmpg123, which this input needs from the start.
class TMP3In : public TWMIn {
public:
    TMP3In();
};

}  // namespace corvanel
