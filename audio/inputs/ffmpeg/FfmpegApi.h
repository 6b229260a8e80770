#pragma once

// FFmpeg's entry points, bound by file name the first time a file needs
// them. Nothing links FFmpeg at build time: its libraries pull in well over
// a hundred others, and loading them costs more than decoding a short FLAC or
// Ogg Vorbis file, so a program that meets no WMA, Monkey's Audio or TTA
// file never loads them. The containers' library is bound apart from the
// codecs' and only for a container we do not read ourselves: it brings in
// forty libraries of its own (network protocols, their cryptography), a
// third of the memory and of the loading time.

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

namespace corvanel::ff {

// One list per library, in the order the libraries are loaded (each one's
// dependencies first).
#define CORVANEL_AVUTIL_ENTRIES(X)                                                                              \
    X(av_log_set_level) X(av_max_alloc) X(av_malloc) X(av_free) X(av_freep) X(av_strdup) X(av_strerror)         \
    X(av_frame_alloc) X(av_frame_free) X(av_rescale) X(av_rescale_q) X(av_get_bytes_per_sample)               \
    X(av_sample_fmt_is_planar) X(av_channel_layout_default) X(av_channel_layout_copy)                           \
    X(av_channel_layout_compare) X(av_channel_layout_uninit) X(av_dict_get)
#define CORVANEL_SWRESAMPLE_ENTRIES(X) \
    X(swr_alloc_set_opts2) X(swr_init) X(swr_free) X(swr_get_out_samples) X(swr_convert)
#define CORVANEL_AVCODEC_ENTRIES(X)                                                                             \
    X(avcodec_find_decoder) X(avcodec_alloc_context3) X(avcodec_free_context) X(avcodec_parameters_to_context) \
    X(avcodec_open2) X(avcodec_send_packet) X(avcodec_receive_frame) X(avcodec_flush_buffers)                   \
    X(av_packet_alloc) X(av_packet_free) X(av_packet_unref) X(av_new_packet) X(av_shrink_packet)               \
    X(avcodec_parameters_alloc) X(avcodec_parameters_free)
#define CORVANEL_AVFORMAT_ENTRIES(X)                                                                            \
    X(av_find_input_format) X(avio_alloc_context) X(avio_context_free) X(avformat_alloc_context)               \
    X(avformat_open_input) X(avformat_find_stream_info) X(avformat_close_input) X(av_read_frame)               \
    X(av_seek_frame) X(avformat_seek_file)

// Every entry point the program calls, under FFmpeg's own names and types.
struct TFfmpegApi {
#define CORVANEL_FF_SLOT(name) decltype(&::name) name = nullptr;
    CORVANEL_AVUTIL_ENTRIES(CORVANEL_FF_SLOT)
    CORVANEL_SWRESAMPLE_ENTRIES(CORVANEL_FF_SLOT)
    CORVANEL_AVCODEC_ENTRIES(CORVANEL_FF_SLOT)
    CORVANEL_AVFORMAT_ENTRIES(CORVANEL_FF_SLOT)
#undef CORVANEL_FF_SLOT
};

// The bound entry points of the codecs' libraries (the container entries
// stay empty until FfmpegContainers binds them): the first call loads the
// libraries (once per process, from any thread); nullptr when one of them or
// one of its entry points is missing.
const TFfmpegApi* Ffmpeg();

// The same with the containers' library bound as well.
const TFfmpegApi* FfmpegContainers();

// The bound entry points of a process that has already opened a source: only
// code reached through an open TFfSource calls this.
const TFfmpegApi& Av();

// The sonames of the libraries Ffmpeg and FfmpegContainers bind, in load
// order, whether bound yet or not: the package depends on them.
std::vector<std::string> LibraryNames();

// The result of an operation that needed FFmpeg when it could not be loaded.
inline constexpr int kErrorLibraryMissing = FFERRTAG('L', 'I', 'B', '!');
inline constexpr const char* LibraryMissingText = "The FFmpeg libraries could not be loaded.";

// Why FFmpeg's libraries could not be loaded, where the system said why
// ("Too many open files", from the loader's "libavformat.so.59: cannot open
// shared object file: Too many open files"); empty otherwise. Whichever
// file's thread came first made the load: the reason is the bindings', not
// the calling thread's.
std::string LoaderReason();

// The text of an AVERROR code, kErrorLibraryMissing included.
const char* ErrorText(int averror, char (&text)[AV_ERROR_MAX_STRING_SIZE]);

}  // namespace corvanel::ff
