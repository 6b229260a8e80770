// test-layer: inputs
// Our own reader of a plain WMA file's packets must hand the decoder what
// FFmpeg's demuxer hands it: the same codec parameters, the same packets
// (bytes, sizes, stamps from the stream's start), so that every decode is
// the same to the byte. A file that is anything but plain must be refused,
// by its header or by its packets, and left to FFmpeg's demuxer, which then
// reads it (or fails it) as before. The files come from FFmpeg's encoders;
// the patches are placed by walking the ASF objects, not by fixed offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/core/ByteOrder.h"
#include "audio/core/Stream.h"
#include "audio/inputs/AsfHeader.h"
#include "audio/inputs/AsfPackets.h"
#include "audio/inputs/WMIn.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
using TGuid = std::uint8_t[16];

constexpr TGuid kFileProperties = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                   0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr TGuid kStreamProperties = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                     0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr TGuid kAudioSpread = {0x50, 0xCD, 0xC3, 0xBF, 0x8F, 0x61, 0xCF, 0x11,
                                0x8B, 0xB2, 0x00, 0xAA, 0x00, 0xB4, 0xE2, 0x20};
constexpr TGuid kData = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                         0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

bool IsObject(const Bytes& file, std::size_t at, const TGuid& guid) {
    return at + 16 <= file.size() && std::equal(std::begin(guid), std::end(guid), file.begin() + static_cast<long>(at));
}

// Where the objects of an ASF file lie, found by their identities.
struct TAsfMap {
    bool Read = false;
    std::size_t Properties = 0;         // the file properties object
    std::vector<std::size_t> Streams;  // the stream properties objects
    std::size_t Data = 0;               // the data object
    std::size_t FirstPacket = 0;
    std::size_t PacketSize = 0;
    std::size_t Packets = 0;
};

TAsfMap MapAsf(const Bytes& file) {
    TAsfMap map;
    if (file.size() < 30) return map;
    const std::uint64_t headerSize = bytes::GetLE64(file.data() + 16);
    for (std::size_t at = 30; at + 24 <= headerSize && at + 24 <= file.size();) {
        const std::uint64_t size = bytes::GetLE64(file.data() + at + 16);
        if (size < 24 || size > headerSize - at) return map;
        if (IsObject(file, at, kFileProperties)) map.Properties = at;
        if (IsObject(file, at, kStreamProperties)) map.Streams.push_back(at);
        at += size;
    }
    // The data object: identity, size, file identity, packet count, two reserved bytes.
    if (map.Properties == 0 || headerSize + 50 > file.size() || !IsObject(file, headerSize, kData)) return map;
    map.Data = headerSize;
    map.FirstPacket = headerSize + 50;
    map.PacketSize = bytes::GetLE32(file.data() + map.Properties + 92);
    map.Packets = bytes::GetLE64(file.data() + headerSize + 40);
    map.Read = true;
    return map;
}

// A field of a packet whose width its flags give (0, 1, 2 or 4 bytes).
struct TField {
    std::size_t At = 0;
    int Width = 0;
    std::uint32_t Value = 0;
};

TField ReadField(const Bytes& file, std::size_t& at, unsigned type) {
    static constexpr int kWidths[] = {0, 1, 2, 4};
    TField field{at, kWidths[type & 3], 0};
    const std::uint8_t* p = file.data() + at;
    field.Value = field.Width == 1 ? *p : field.Width == 2 ? bytes::GetLE16(p) : field.Width == 4 ? bytes::GetLE32(p) : 0;
    at += static_cast<std::size_t>(field.Width);
    return field;
}

void PutField(Bytes& file, const TField& field, std::uint32_t value) {
    std::uint8_t* p = file.data() + field.At;
    if (field.Width == 1) *p = static_cast<std::uint8_t>(value);
    if (field.Width == 2) bytes::PutLE16(p, static_cast<std::uint16_t>(value));
    if (field.Width == 4) bytes::PutLE32(p, value);
}

struct TPayloadMap {
    std::size_t Stream = 0;  // the stream number's byte
    TField Offset;           // into the media object
    TField Replicated;       // the replicated data's length
    std::size_t ReplicatedAt = 0;  // its object size, then its time
    std::size_t Bytes = 0;
};

struct TPacketMap {
    bool Read = false;
    std::size_t LengthFlags = 0;
    TField Padding;
    std::vector<TPayloadMap> Payloads;
};

// The fields of the packet of `size` bytes at `at`, as FFmpeg's muxer lays
// them out (error correction, then the payload parsing information).
TPacketMap MapPacket(const Bytes& file, std::size_t at, std::size_t size) {
    TPacketMap map;
    const std::size_t end = at + size;
    if (end > file.size() || size < 32 || file[at] != 0x82) return map;
    std::size_t p = at + 3;
    const unsigned lengths = file[p], properties = file[p + 1];
    map.LengthFlags = p;
    p += 2;
    ReadField(file, p, lengths >> 5);  // packet length
    ReadField(file, p, lengths >> 1);  // sequence
    map.Padding = ReadField(file, p, lengths >> 3);
    p += 6;  // send time, duration
    const bool multiple = (lengths & 1) != 0;
    unsigned count = 1, payloadLengths = 0;
    if (multiple) {
        count = file[p] & 0x3F;
        payloadLengths = file[p] >> 6;
        ++p;
    }
    if (map.Padding.Value > end - p) return map;
    const std::size_t payloadsEnd = end - map.Padding.Value;
    for (unsigned i = 0; i < count; ++i) {
        if (p + 16 > payloadsEnd) return map;
        TPayloadMap payload;
        payload.Stream = p++;
        ReadField(file, p, properties >> 4);  // media object number
        payload.Offset = ReadField(file, p, properties >> 2);
        payload.Replicated = ReadField(file, p, properties);
        payload.ReplicatedAt = p;
        p += payload.Replicated.Value;
        if (p > payloadsEnd) return map;
        payload.Bytes = multiple ? ReadField(file, p, payloadLengths).Value : payloadsEnd - p;
        p += payload.Bytes;
        if (p > payloadsEnd) return map;
        map.Payloads.push_back(payload);
    }
    map.Read = p == payloadsEnd;
    return map;
}

struct TMade {
    int Version;
    int Rate;
    int Channels;
    const char* BitRate;
    const char* Seconds;
};

std::string Describe(const TMade& m) {
    return "wmav" + std::to_string(m.Version) + " " + std::to_string(m.Rate) + " Hz " + std::to_string(m.Channels) +
           " ch " + m.BitRate + " " + m.Seconds + " s";
}

// A tone with a little noise, so that every band codes something; with
// `streams` 2 the file holds it twice, as two audio streams.
bool MakeWma(const TMade& m, const std::string& path, int streams = 1) {
    const std::string rate = std::to_string(m.Rate);
    const std::string mix = streams == 2 ? Quote("amix=inputs=2,asplit=2[a][b]") + " -map '[a]' -map '[b]'"
                                         : std::string("amix=inputs=2");
    return Bash("ffmpeg -nostdin -v error -y -f lavfi -i " + Quote("sine=f=440:r=" + rate + ":d=" + m.Seconds) +
                " -f lavfi -i " + Quote("anoisesrc=r=" + rate + ":a=0.05:seed=7:d=" + m.Seconds) +
                " -filter_complex " + mix + " -ac " + std::to_string(m.Channels) + " -c:a wmav" +
                std::to_string(m.Version) + " -b:a " + m.BitRate + " " + Quote(path))
               .Status == 0;
}

// The file's index, as the Windows Media input builds it; null when the
// layout or the walk refuses the file.
std::shared_ptr<const TAsfIndex> IndexOf(TStream& stream) {
    std::optional<TAsfLayout> layout = ReadAsfLayout(stream);
    if (!layout) return nullptr;
    std::optional<std::vector<TAsfObject>> objects = WalkAsfObjects(stream, *layout);
    if (!objects) return nullptr;
    return std::make_shared<const TAsfIndex>(TAsfIndex{std::move(*layout), std::move(*objects)});
}

// FFmpeg's demuxer and our packets over two streams of their own.
struct TPair {
    std::unique_ptr<TMemoryStream> DemuxerBytes, OwnBytes;
    std::unique_ptr<ff::TFfSource> Demuxer, Own;
};

TPair OpenBoth(const Bytes& file, const std::shared_ptr<const TAsfIndex>& index) {
    TPair pair;
    pair.DemuxerBytes = std::make_unique<TMemoryStream>(file);
    pair.OwnBytes = std::make_unique<TMemoryStream>(file);
    EXPECT_EQ(ff::TFfSource::Open(*pair.DemuxerBytes, "asf", pair.Demuxer), 0);
    EXPECT_EQ(ff::TFfSource::Open(std::make_unique<TAsfPackets>(*pair.OwnBytes, index), pair.Own), 0);
    if (pair.Demuxer == nullptr || pair.Own == nullptr) return {};
    EXPECT_EQ(pair.Demuxer->AudioStreamCount(), 1);
    EXPECT_EQ(pair.Own->AudioStreamCount(), 1);
    if (pair.Demuxer->AudioStreamCount() != 1 || pair.Own->AudioStreamCount() != 1) return {};
    return pair;
}

// What the decoder sets itself up from.
void ExpectSameParameters(const AVCodecParameters& demuxer, const AVCodecParameters& own) {
    EXPECT_EQ(own.codec_type, demuxer.codec_type);
    EXPECT_EQ(own.codec_id, demuxer.codec_id);
    EXPECT_EQ(own.codec_tag, demuxer.codec_tag);
    EXPECT_EQ(own.sample_rate, demuxer.sample_rate);
    EXPECT_EQ(own.ch_layout.nb_channels, demuxer.ch_layout.nb_channels);
    EXPECT_EQ(own.ch_layout.order, demuxer.ch_layout.order);
    if (own.ch_layout.order == AV_CHANNEL_ORDER_NATIVE && demuxer.ch_layout.order == AV_CHANNEL_ORDER_NATIVE) {
        EXPECT_EQ(own.ch_layout.u.mask, demuxer.ch_layout.u.mask);
    }
    EXPECT_EQ(own.bit_rate, demuxer.bit_rate);
    EXPECT_EQ(own.block_align, demuxer.block_align);
    EXPECT_EQ(own.bits_per_coded_sample, demuxer.bits_per_coded_sample);
    ASSERT_EQ(own.extradata_size, demuxer.extradata_size);
    if (own.extradata_size > 0) {
        EXPECT_EQ(std::memcmp(own.extradata, demuxer.extradata, static_cast<std::size_t>(own.extradata_size)), 0);
    }
}

struct TFacts {
    std::int64_t Size;
    std::int64_t Start;
    bool operator==(const TFacts&) const = default;
};

std::vector<TFacts> SkipAll(ff::TFfSource& source) {
    std::vector<TFacts> facts;
    EXPECT_EQ(source.Select(0), 0);
    ff::TFfSource::TPacketFacts f;
    int r = 0;
    while ((r = source.SkipPacket(f)) == 0) facts.push_back({f.Size, f.Start});
    EXPECT_EQ(r, AVERROR_EOF);
    return facts;
}

// The bytes of a frame's samples, plane after plane.
Bytes FrameSamples(const ff::TFrameView& view) {
    const ff::TFfmpegApi& av = ff::Av();
    const AVFrame& frame = *view.Frame;
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const auto width = static_cast<std::size_t>(av.av_get_bytes_per_sample(format));
    const bool planar = av.av_sample_fmt_is_planar(format) != 0;
    const auto channels = static_cast<std::size_t>(frame.ch_layout.nb_channels);
    const std::size_t perSample = planar ? width : width * channels;
    Bytes out;
    for (std::size_t plane = 0; plane < (planar ? channels : 1); ++plane) {
        const std::uint8_t* p = frame.extended_data[plane] + static_cast<std::size_t>(view.Offset) * perSample;
        out.insert(out.end(), p, p + static_cast<std::size_t>(view.Count) * perSample);
    }
    return out;
}

// The decoder fed by each, frame by frame.
void ExpectSameDecode(ff::TFfSource& demuxer, ff::TFfSource& own) {
    ASSERT_EQ(demuxer.Select(0), 0);
    ASSERT_EQ(own.Select(0), 0);
    int frames = 0;
    for (;; ++frames) {
        SCOPED_TRACE("frame " + std::to_string(frames));
        ff::TFrameView a, b;
        const int ra = demuxer.Next(a);
        const int rb = own.Next(b);
        ASSERT_EQ(rb, ra);
        if (ra == AVERROR_EOF) break;
        ASSERT_EQ(ra, 0);
        ASSERT_EQ(b.Count, a.Count);
        ASSERT_EQ(b.Frame->format, a.Frame->format);
        ASSERT_EQ(b.Frame->ch_layout.nb_channels, a.Frame->ch_layout.nb_channels);
        ASSERT_EQ(own.StartOf(b), demuxer.StartOf(a));
        ASSERT_TRUE(FrameSamples(b) == FrameSamples(a));
    }
    EXPECT_GT(frames, 4);
}

// Every rate's frame length and both sides of the noise coding threshold,
// in both versions; the long one has hundreds of packets.
TEST(AsfPackets, OurPacketsAreFfmpegsDemuxersPackets) {
    BindCodecLibrariesOnce();
    TTempDir dir;
    std::vector<TMade> made;
    for (const int version : {1, 2}) {
        made.push_back({version, 8000, 1, "24k", "3"});
        made.push_back({version, 16000, 1, "32k", "3"});
        made.push_back({version, 22050, 2, "64k", "3"});
        made.push_back({version, 44100, 2, "128k", version == 2 ? "60" : "4"});
        made.push_back({version, 44100, 2, "48k", "3"});
        made.push_back({version, 48000, 2, "128k", "3"});
    }
    std::size_t mostPackets = 0;
    int index = 0;
    for (const TMade& m : made) {
        SCOPED_TRACE(Describe(m));
        const std::string path = dir / ("f" + std::to_string(index++) + ".wma");
        ASSERT_TRUE(MakeWma(m, path));
        const Bytes file = ReadFileBytes(path);
        const TAsfMap map = MapAsf(file);
        ASSERT_TRUE(map.Read);
        mostPackets = std::max(mostPackets, map.Packets);

        TMemoryStream stream(file);
        const std::shared_ptr<const TAsfIndex> index = IndexOf(stream);
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(index->Layout.Packets, map.Packets);
        EXPECT_EQ(index->Layout.PacketSize, map.PacketSize);
        EXPECT_EQ(index->Layout.FirstPacket, map.FirstPacket);
        // Several objects a packet in these files: each packet's own count.
        std::size_t objects = 0;
        for (std::size_t p = 0; p < map.Packets; ++p) {
            const TPacketMap packet = MapPacket(file, map.FirstPacket + p * map.PacketSize, map.PacketSize);
            ASSERT_TRUE(packet.Read) << "packet " << p;
            objects += packet.Payloads.size();
        }
        EXPECT_EQ(index->Objects.size(), objects);

        TPair header = OpenBoth(file, index);
        ASSERT_NE(header.Own, nullptr);
        ExpectSameParameters(header.Demuxer->Parameters(0), header.Own->Parameters(0));

        TPair walked = OpenBoth(file, index);
        ASSERT_NE(walked.Own, nullptr);
        const std::vector<TFacts> demuxerFacts = SkipAll(*walked.Demuxer);
        const std::vector<TFacts> ownFacts = SkipAll(*walked.Own);
        EXPECT_EQ(ownFacts.size(), index->Objects.size());
        ASSERT_EQ(ownFacts.size(), demuxerFacts.size());
        for (std::size_t i = 0; i < ownFacts.size(); ++i) {
            ASSERT_EQ(ownFacts[i].Size, demuxerFacts[i].Size) << "packet " << i;
            ASSERT_EQ(ownFacts[i].Start, demuxerFacts[i].Start) << "packet " << i;
        }
        ASSERT_FALSE(ownFacts.empty());
        EXPECT_EQ(ownFacts.front().Start, 0);

        TPair decoded = OpenBoth(file, index);
        ASSERT_NE(decoded.Own, nullptr);
        ExpectSameDecode(*decoded.Demuxer, *decoded.Own);

        // The whole conversion through the Windows Media input, against
        // the ffmpeg program's.
        TWMIn input;
        input.SetFileName(path);
        const Bytes converted = ReadWholeRun(input, 65536);
        const Bytes reference = FfmpegS16(path);
        EXPECT_EQ(converted.size(), reference.size());
        EXPECT_TRUE(converted == reference) << "largest difference " << LargestDifference(converted, reference);
    }
    EXPECT_GE(mostPackets, 200u);
}

// Converted by the program: it converts, or fails with its reason and
// leaves nothing behind.
void ExpectConvertsOrFailsCleanly(const std::string& path, const std::string& out) {
    fs::create_directory(out);
    const TRunResult r = RunProgram(CORVANEL_CONVERT, {"-o", out + "/", path});
    ASSERT_TRUE(r.Status == 0 || r.Status == 1) << r.Status << r.Out << r.Err;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
    if (r.Status == 0) {
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(ReadWavWithLibsndfile(out + "/" + left.front()).Opened);
        return;
    }
    EXPECT_NE(r.Err.find("failed: " + path + ": "), std::string::npos) << r.Err;
    EXPECT_TRUE(left.empty()) << left.front();
}

// The first packet with its header's fields rewritten: its packet length
// stored in `lengthWidth` bytes (none, as the muxer writes it, for 0) and
// its padding length in four where the muxer used one. The packet keeps its
// size by losing bytes of its padding; the padding states what is left
// unless `padding` says otherwise.
Bytes WithPacketFields(const Bytes& file, const TAsfMap& map, int lengthWidth, std::uint32_t length,
                       std::optional<std::uint32_t> padding = std::nullopt) {
    const TPacketMap packet = MapPacket(file, map.FirstPacket, map.PacketSize);
    const auto grown = static_cast<std::uint32_t>(lengthWidth + 3);
    if (!packet.Read || packet.Padding.Width != 1 || packet.Padding.At != packet.LengthFlags + 2 ||
        packet.Padding.Value < grown)
        return {};
    static constexpr unsigned kTypeOf[] = {0, 1, 2, 0, 3};
    Bytes out(file.begin(), file.begin() + static_cast<long>(packet.Padding.At));
    out[packet.LengthFlags] = static_cast<std::uint8_t>((out[packet.LengthFlags] & ~0x78) | 0x18 |
                                                        kTypeOf[lengthWidth] << 5);
    const auto put = [&](int width, std::uint32_t value) {
        for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    put(lengthWidth, length);
    put(4, padding.value_or(packet.Padding.Value - grown));
    const std::size_t packetEnd = map.FirstPacket + map.PacketSize;
    out.insert(out.end(), file.begin() + static_cast<long>(packet.Padding.At + 1),
               file.begin() + static_cast<long>(packetEnd - grown));
    out.insert(out.end(), file.begin() + static_cast<long>(packetEnd), file.end());
    return out;
}

TEST(AsfPackets, AFileThatIsNotPlainIsLeftToFfmpeg) {
    BindCodecLibrariesOnce();
    TTempDir dir;
    const Bytes plain = ReadFileBytes(PlatformFixture("wmav2.wma"));
    const TAsfMap map = MapAsf(plain);
    ASSERT_TRUE(map.Read);
    ASSERT_EQ(map.Streams.size(), 1u);
    ASSERT_GT(map.Packets, 2u);
    const TPacketMap first = MapPacket(plain, map.FirstPacket, map.PacketSize);
    ASSERT_TRUE(first.Read);
    ASSERT_GE(first.Payloads.size(), 2u);
    const TPayloadMap& payload = first.Payloads.front();
    ASSERT_EQ(payload.Offset.Width, 4);
    ASSERT_GE(payload.Replicated.Value, 8u);
    ASSERT_EQ(bytes::GetLE32(plain.data() + payload.ReplicatedAt), payload.Bytes);
    // The audio spread's span: the first byte of the error correction data
    // after the stream's WAVEFORMATEX.
    const std::size_t stream = map.Streams.front();
    ASSERT_TRUE(IsObject(plain, stream + 24 + 16, kAudioSpread));
    const std::uint32_t formatBytes = bytes::GetLE32(plain.data() + stream + 64);
    ASSERT_GE(bytes::GetLE32(plain.data() + stream + 68), 8u);
    const std::size_t span = stream + 78 + formatBytes;
    ASSERT_EQ(plain[span], 1);

    const std::string twoStreamsPath = dir / "two.wma";
    ASSERT_TRUE(MakeWma({2, 44100, 2, "128k", "2"}, twoStreamsPath, 2));
    const Bytes twoStreams = ReadFileBytes(twoStreamsPath);
    ASSERT_EQ(MapAsf(twoStreams).Streams.size(), 2u);

    const auto changed = [&](const std::function<void(Bytes&)>& change) {
        Bytes file = plain;
        change(file);
        return file;
    };
    const std::size_t dataSize = 50 + map.Packets * map.PacketSize;
    const struct {
        const char* What;
        Bytes File;
        bool Layout;
        bool Walk;
    } cases[] = {
        {"as made", plain, true, true},
        // A wider field is as plain: the walk goes by the flags.
        {"the padding length in four bytes", WithPacketFields(plain, map, 0, 0), true, true},
        {"its packet length stated", WithPacketFields(plain, map, 2, static_cast<std::uint32_t>(map.PacketSize)),
         true, true},
        {"PCM", ReadFileBytes(PlatformFixture("asf-pcm-10ch.wma")), false, false},
        {"two audio streams", twoStreams, false, false},
        {"broadcast", changed([&](Bytes& f) { f[map.Properties + 88] |= 1; }), false, false},
        {"packets of sizes up to a larger one",
         changed([&](Bytes& f) {
             bytes::PutLE32(f.data() + map.Properties + 96, static_cast<std::uint32_t>(map.PacketSize + 1));
         }),
         false, false},
        {"an audio spread of span 2", changed([&](Bytes& f) { f[span] = 2; }), false, false},
        {"a data object a byte larger than its packets",
         changed([&](Bytes& f) { bytes::PutLE64(f.data() + map.Data + 16, dataSize + 1); }), false, false},
        {"a data object a packet smaller than its packets",
         changed([&](Bytes& f) { bytes::PutLE64(f.data() + map.Data + 16, dataSize - map.PacketSize); }), false,
         false},
        {"error correction flags not 0x82", changed([&](Bytes& f) { f[map.FirstPacket] = 0x81; }), true, false},
        {"a payload of another stream",
         changed([&](Bytes& f) { f[payload.Stream] = static_cast<std::uint8_t>((f[payload.Stream] & 0x80) | 2); }),
         true, false},
        {"a payload from inside its media object", changed([&](Bytes& f) { PutField(f, payload.Offset, 1); }), true,
         false},
        {"replicated data of 7 bytes", changed([&](Bytes& f) { PutField(f, payload.Replicated, 7); }), true, false},
        {"a media object larger than its payload",
         changed([&](Bytes& f) {
             bytes::PutLE32(f.data() + payload.ReplicatedAt, static_cast<std::uint32_t>(payload.Bytes + 1));
         }),
         true, false},
        {"padding a byte more than the payloads leave",
         changed([&](Bytes& f) { PutField(f, first.Padding, first.Padding.Value + 1); }), true, false},
        {"padding past the packet", WithPacketFields(plain, map, 0, 0, static_cast<std::uint32_t>(map.PacketSize)),
         true, false},
        {"a packet length other than the packet size",
         WithPacketFields(plain, map, 2, static_cast<std::uint32_t>(map.PacketSize - 1)), true, false},
        // The demuxer refuses the packet and drops its objects.
        {"a packet length of 0", WithPacketFields(plain, map, 2, 0), true, false},
        // Not whole: the header then refuses it before any packet is read.
        {"cut inside its last packet",
         Bytes(plain.begin(),
               plain.begin() + static_cast<long>(map.FirstPacket + (map.Packets - 1) * map.PacketSize +
                                                 map.PacketSize / 2)),
         false, false},
    };
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        ASSERT_FALSE(c.File.empty());
        TMemoryStream bytes(c.File);
        const std::optional<TAsfLayout> layout = ReadAsfLayout(bytes);
        EXPECT_EQ(layout.has_value(), c.Layout);
        EXPECT_EQ(bytes.Position(), 0);
        // What the walk takes, FFmpeg's demuxer must read alike.
        if (c.Layout && c.Walk) {
            const std::shared_ptr<const TAsfIndex> index = IndexOf(bytes);
            ASSERT_NE(index, nullptr);
            TPair walked = OpenBoth(c.File, index);
            ASSERT_NE(walked.Own, nullptr);
            EXPECT_TRUE(SkipAll(*walked.Own) == SkipAll(*walked.Demuxer));
        } else if (layout) {
            EXPECT_FALSE(WalkAsfObjects(bytes, *layout).has_value());
        }
        const std::string path = dir / ("case" + std::to_string(made) + ".wma");
        WriteFileBytes(path, c.File);
        ExpectConvertsOrFailsCleanly(path, dir / ("out" + std::to_string(made)));
        ++made;
    }
}

}  // namespace
}  // namespace corvanel::test
