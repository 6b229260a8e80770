#include "app/cli/ConvertOptions.h"

#include <charconv>

#include "audio/inputs/DecoderTable.h"

namespace corvanel {
namespace {

bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long& value) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && p == end && value <= max;
}

std::string ExtensionList() {
    std::string list;
    for (const TDecoderRow& row : StandardDecoderTable()) {
        for (const std::string& extension : row.Extensions) list += (list.empty() ? "" : " ") + extension;
    }
    return list;
}

}  // namespace

std::string ConvertUsage() {
    return "Usage: corvanel-convert [options] FILE...\n"
           "Converts compressed audio files (" + ExtensionList() + ") into WAV files\n"
           "named FILE.wav, beside each source or in the output folder.\n"
           "\n"
           "  -o, --output-dir DIR   write the WAV files into DIR (an existing folder)\n"
           "  -j, --jobs N           convert up to N files at once (default: processors)\n"
           "      --format FORMAT    pcm (default) or ima-adpcm\n"
           "      --block-size N     IMA ADPCM block size in bytes (default 512)\n"
           "      --append           append to existing WAV files of the same format\n"
           "      --keep-partial     keep what a failed conversion decoded (whole frames)\n"
           "      --info             print each file's format and tags; convert nothing\n"
           "  -q, --quiet            report only files that were skipped or failed\n"
           "  -h, --help             show this help\n"
           "      --version          show the version\n"
           "\n"
           "A new WAV file takes its name only when it is complete; a failed or interrupted\n"
           "conversion leaves an existing file of that name as it was. When two sources\n"
           "would give one output, the first named converts and the others are skipped.\n"
           "\n"
           "Exit status: 0 all converted, 1 some skipped or failed, 2 usage error,\n"
           "128 + the signal's number when interrupted (130 for Ctrl-C).\n";
}

TParseResult ParseConvertOptions(const std::vector<std::string>& args) {
    TParseResult result;
    TConvertOptions& o = result.Options;
    bool onlyFiles = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
            o.Files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyFiles = true;
            continue;
        }
        // "--name=value" is the same as "--name value".
        std::optional<std::string> inlineValue;
        if (arg.rfind("--", 0) == 0) {
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
        auto value = [&](std::string& out) {
            if (inlineValue) {
                out = *inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) {
                result.Error = "option " + arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (arg == "-o" || arg == "--output-dir") {
            if (!value(o.OutputDir)) return result;
            if (o.OutputDir.empty()) {
                result.Error = "the output folder is empty";
                return result;
            }
        } else if (arg == "-j" || arg == "--jobs") {
            if (!value(v)) return result;
            unsigned long n = 0;
            if (!ParseUnsigned(v, 1024, n) || n == 0) {
                result.Error = "--jobs takes a whole number from 1 to 1024, not '" + v + "'";
                return result;
            }
            o.Jobs = static_cast<unsigned>(n);
        } else if (arg == "--format") {
            if (!value(v)) return result;
            if (v == "pcm") {
                o.Format = wtPCM;
            } else if (v == "ima-adpcm") {
                o.Format = wtDVIADPCM;
            } else {
                result.Error = "--format takes pcm or ima-adpcm, not '" + v + "'";
                return result;
            }
        } else if (arg == "--block-size") {
            if (!value(v)) return result;
            unsigned long n = 0;
            if (!ParseUnsigned(v, 65532, n) || n == 0 || n % 4 != 0) {
                result.Error = "--block-size takes a multiple of 4 from 4 to 65532, not '" + v + "'";
                return result;
            }
            o.BlockSize = static_cast<std::uint16_t>(n);
        } else if (inlineValue) {
            result.Error = "option " + arg + " takes no value";
            return result;
        } else if (arg == "--append") {
            o.Append = true;
        } else if (arg == "--keep-partial") {
            o.KeepPartial = true;
        } else if (arg == "--info") {
            o.Info = true;
        } else if (arg == "-q" || arg == "--quiet") {
            o.Quiet = true;
        } else if (arg == "-h" || arg == "--help") {
            o.Help = true;
        } else if (arg == "--version") {
            o.Version = true;
        } else if (arg == "--list-formats") {
            o.ListFormats = true;
        } else {
            result.Error = "unknown option " + arg;
            return result;
        }
    }
    if (!o.Help && !o.Version && !o.ListFormats && o.Files.empty()) result.Error = "no files given";
    return result;
}

}  // namespace corvanel
