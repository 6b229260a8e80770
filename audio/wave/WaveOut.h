#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/core/AuFileOut.h"
#include "audio/wave/ImaAdpcm.h"
#include "audio/wave/WaveHeader.h"

namespace corvanel {

// Writes the PCM of its Input as a RIFF/WAVE file: plain PCM (44-byte header),
// extensible PCM (68 bytes, chosen by the writer for more than two channels or
// more than 16 bits) or IMA ADPCM (60 bytes with a fact chunk); a source of
// float samples gives IEEE float (58 bytes, or extensible in 80 for more than
// two channels, each with a fact chunk). In append mode it extends an
// existing file of the same format (not an extensible one). A file whose sizes do not fit
// 32-bit RIFF fields is written as RF64 when its size is known in advance.
//
// The setters do nothing while a run is under way, so that a run's format
// cannot change under it. WavType and BlockSize keep what a run left in them
// (the switch to extensible PCM, the values of an appended file).
class TWaveOut : public TAuFileOut {
public:
    TWaveOut();

    TWavType WavType() const { return FWavType; }
    // Accepts only wtPCM and wtDVIADPCM.
    void SetWavType(TWavType value);
    std::uint16_t BlockSize() const { return FBlockSize; }
    // The IMA ADPCM block alignment in bytes; accepts non-zero multiples of 4.
    void SetBlockSize(std::uint16_t value);
    // Stores the value as given: this writer honours foAppend.
    void SetFileMode(TFileOutputMode value) override;
    // Pieces are placed in new PCM files: an ADPCM encoder runs through the
    // samples in order, and an append continues an old file.
    bool PlacesPieces() const override { return FWavType != wtDVIADPCM && FileMode() == foRewrite; }

protected:
    void StartOutput() override;
    bool WriteNextBlock(bool Abort) override;
    void FinishOutput() override;

private:
    void OpenFile();
    // Ends the input's run, undoes the file and raises the message.
    [[noreturn]] void FailStart(const std::string& message, const std::string& reason = {});
    void WriteToFile(const void* data, std::int64_t count);
    // Writes audio data, refusing to pass what the header's fields can describe.
    void WriteData(const void* data, std::int64_t count);
    void WriteFieldsAt(const std::vector<wav::TFieldWrite>& fields);
    bool WritePcmBlock();
    bool WriteImaBlock();
    bool WritePositioned();
    // Pads a short estimated length with silence and makes the header match the file.
    void CompleteFile();
    // Cuts a failed run's file to whole frames (or blocks) and describes it.
    void KeepWholeFrames();
    // Writes this run's trailing chunks behind the data ending at FileEnd;
    // answers how many bytes now follow the data.
    std::int64_t WriteTrailing();
    // The fact count this run's header gets: what the file held before plus
    // what the input delivered.
    std::int64_t FactSamples() const;

    std::atomic<TWavType> FWavType{wtPCM};
    std::atomic<std::uint16_t> FBlockSize{512};

    // Run state.
    bool InputExhausted = false;
    std::int64_t PadLimit = 0;  // the most silence a short estimated run is padded with
    bool Appending = false;     // an existing header was found at the start
    TFileOutputMode RunFileMode = foRewrite;
    std::int64_t RunSize = -1;  // the input's Size when the run started
    bool RunSizeExact = false;
    std::uint16_t RunBlockSize = 0;
    std::vector<std::uint8_t> RunTrailing;  // what this run writes behind its data
    std::uint32_t RunChannels = 0;
    std::int64_t FileEnd = 0;           // where the next data byte goes
    std::int64_t SamplesBefore = 0;     // IMA ADPCM: sample slots an appended file held
    std::int64_t SamplesDelivered = 0;  // IMA ADPCM: frames the input gave this run
    wav::TWavLayout Layout;     // where this run's file keeps its sizes
    TPositionedPcmSource* Positioned = nullptr;  // the input, when it delivers pieces out of order
    bool PositionedRan = false;
    std::array<TImaChannel, 2> Ima{};
    std::vector<std::uint8_t> PcmBuffer;
    // Small blocks of PCM gathered into one write.
    std::vector<std::uint8_t> Gathered;
    std::vector<std::int16_t> Samples;
    std::vector<std::uint8_t> BlockBuffer;
};

}  // namespace corvanel
