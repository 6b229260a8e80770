// Checks a WAV file with libsndfile, independently of the writer's own code:
// the file opens, and the sizes its header declares match the file's length.
// Exit status 0 when valid; prints the reason otherwise.
#include <sndfile.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

std::uint32_t LE32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wav_check FILE.wav\n");
        return 2;
    }
    SF_INFO info{};
    SNDFILE* f = sf_open(argv[1], SFM_READ, &info);
    if (f == nullptr) {
        std::printf("libsndfile: %s\n", sf_strerror(nullptr));
        return 1;
    }
    sf_close(f);

    struct stat st {};
    if (::stat(argv[1], &st) != 0) return 1;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> head(12);
    in.read(reinterpret_cast<char*>(head.data()), 12);
    const bool rf64 = std::memcmp(head.data(), "RF64", 4) == 0;
    const std::uint64_t riff = LE32(&head[4]);
    if (!rf64 && riff + 8 != static_cast<std::uint64_t>(st.st_size) && riff != 0xFFFFFFFFu) {
        std::printf("RIFF size %llu + 8 != file length %lld\n", static_cast<unsigned long long>(riff),
                    static_cast<long long>(st.st_size));
        return 1;
    }
    // Walk the chunks: the data chunk must lie within the file.
    std::uint64_t pos = 12;
    unsigned char chunk[8];
    while (in.seekg(static_cast<std::streamoff>(pos)) && in.read(reinterpret_cast<char*>(chunk), 8)) {
        const std::uint64_t size = LE32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (!rf64 && size != 0xFFFFFFFFu && pos + 8 + size > static_cast<std::uint64_t>(st.st_size)) {
                std::printf("data chunk of %llu bytes runs past the end\n", static_cast<unsigned long long>(size));
                return 1;
            }
            std::printf("ok %d Hz, %d channels, %lld frames\n", info.samplerate, info.channels,
                        static_cast<long long>(info.frames));
            return 0;
        }
        pos += 8 + size + (size & 1);
    }
    std::printf("no data chunk\n");
    return 1;
}
