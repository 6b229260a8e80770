/*
 * Turns the argument list of corvanel-convert into a TConvertOptions, or into the text of one
 * usage error. ParseConvertOptions walks the arguments once and looks up each option in kOptions,
 * through FindLong for long names and by letter for short ones. It then hands the option's id and
 * value to Apply, which checks the value and stores it. An empty error string means success
 * throughout, and the first non-empty one ends the walk. Rules that involve two options are tested
 * only after the walk, because options may come in any order. A new option needs an id, a row in
 * kOptions, a case in Apply and, unless hidden, a line in ConvertUsage.
 */
#include "app/cli/ConvertOptions.h"

#include <iconv.h>

#include <charconv>
#include <functional>

#include "audio/inputs/DecoderTable.h"
#include "audio/wave/ImaAdpcm.h"

namespace corvanel {
namespace {

// Accepts decimal digits only: from_chars skips no blanks and takes no sign for an unsigned type,
// and a number too large for the type comes back as an error instead of wrapping. The test p ==
// end refuses trailing text, so "12x" fails although 12 was read. An empty text fails too. Zero
// passes, so a caller that can't use it has to test for it. Use `value` only when the answer is
// true.
bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long& value) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && p == end && value <= max;
}

// Joins the extensions of the decoder table with single blanks, so the help text follows the table
// without being edited. The blank goes before each extension except the first one added.
std::string ExtensionList() {
    std::string list;
    for (const TDecoderRow& row : StandardDecoderTable()) {
        for (const std::string& extension : row.Extensions) list += (list.empty() ? "" : " ") + extension;
    }
    return list;
}

// A name iconv can convert from into UTF-8, as cue sheets are read.
bool KnownEncoding(const std::string& name) {
    // An empty CueEncoding means that the encoding is detected, so an empty value can't be
    // accepted as a name. It is refused before iconv_open, which in glibc would take it as the
    // locale's encoding.
    if (name.empty()) return false;
    // The target comes first and the source second in iconv_open. The descriptor serves only to
    // learn whether the pair is supported, and is closed again at once.
    const iconv_t cd = ::iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    ::iconv_close(cd);
    return true;
}

// The ids link a row of kOptions to its case in Apply. Their order carries no meaning, as nothing
// indexes by them.
enum TOptionId {
    oiOutputDir, oiJobs, oiRecursive, oiFilesFrom, oiNull, oiNoClobber, oiFormat, oiBlockSize, oiAppend,
    oiKeepPartial, oiStrict, oiTags, oiCueEncoding, oiSplit, oiInfo, oiReport, oiQuiet, oiHelp, oiVersion, oiListFormats, oiListLibraries
};

// One row describes an option to both the long and the short parser. TakesValue decides whether
// the parser may use up the next argument, so a wrong setting would also shift how the arguments
// after it are read.
struct TOptionSpec {
    TOptionId Id;
    char Short;  // 0: none
    const char* Long;
    bool TakesValue;
    // For the test and packaging scripts: not in --help, and answers to its
    // whole name only.
    bool Hidden = false;
};

// Rows that leave out the last field get Hidden = false from its default. The order of the rows
// doesn't affect lookup: an exact name wins wherever it stands, and an abbreviation that fits
// several rows is refused.
constexpr TOptionSpec kOptions[] = {
    {oiOutputDir, 'o', "output-dir", true}, {oiJobs, 'j', "jobs", true},
    {oiRecursive, 'r', "recursive", false}, {oiFilesFrom, 0, "files-from", true},
    {oiNull, '0', "null", false},           {oiNoClobber, 'n', "no-clobber", false},
    {oiFormat, 0, "format", true},          {oiBlockSize, 0, "block-size", true},
    {oiAppend, 0, "append", false},         {oiKeepPartial, 0, "keep-partial", false},
    {oiStrict, 0, "strict", false},         {oiTags, 0, "tags", false},
    {oiCueEncoding, 0, "cue-encoding", true}, {oiSplit, 0, "split", false},
    {oiInfo, 0, "info", false},             {oiReport, 0, "report", true},
    {oiQuiet, 'q', "quiet", false},         {oiHelp, 'h', "help", false},
    {oiVersion, 0, "version", false},
    {oiListFormats, 0, "list-formats", false, true},
    {oiListLibraries, 0, "list-libraries", false, true},
};

// Applies one option's value to the options; answers a usage error or "".
std::string Apply(TOptionId id, const std::string& v, TConvertOptions& o) {
    unsigned long n = 0;
    // There is no default case, so that a compiler warning about unhandled enumerators can point
    // out an id added without one. Options without a value arrive with an empty `v`, which their
    // cases ignore.
    switch (id) {
        case oiOutputDir:
            // The empty string already stands for "beside each source" in OutputDir, so an empty
            // value, as from --output-dir=, must not pass as a folder.
            if (v.empty()) return "the output folder is empty";
            o.OutputDir = v;
            break;
        case oiJobs:
            // Zero is refused separately because ParseUnsigned lets it through, and a Jobs of 0
            // already means the number of processors.
            if (!ParseUnsigned(v, 1024, n) || n == 0) return "--jobs takes a whole number from 1 to 1024, not '" + v + "'";
            o.Jobs = static_cast<unsigned>(n);
            break;
        case oiFormat:
            if (v == "pcm")
                o.Format = wtPCM;
            else if (v == "ima-adpcm")
                o.Format = wtDVIADPCM;
            else
                return "--format takes pcm or ima-adpcm, not '" + v + "'";
            break;
        case oiBlockSize:
            // A size no channel count can use would fail every file.
            if (!ParseUnsigned(v, 65535, n) ||
                !(ima::BlockSizeFits(static_cast<std::uint16_t>(n), 1) || ima::BlockSizeFits(static_cast<std::uint16_t>(n), 2)))
                return "--block-size takes a multiple of 4 from 8 to 32768 (mono or stereo) or of 8 up to 65528 "
                       "(stereo), not '" + v + "'";
            // The limit of 65535 is tested before either cast to 16 bits. Without it 65544 would
            // wrap to 8 and be taken for a small block size. BlockSize stays unset when the option
            // isn't given.
            o.BlockSize = static_cast<std::uint16_t>(n);
            break;
        case oiFilesFrom:
            if (v.empty()) return "the name of the list is empty";
            // Lists add up when the option is repeated. The other options with a value overwrite
            // the earlier one, so the last given wins.
            o.FilesFrom.push_back(v);
            break;
        case oiReport:
            if (v.empty()) return "the name of the report is empty";
            o.ReportFile = v;
            break;
        case oiCueEncoding:
            if (!KnownEncoding(v)) return "--cue-encoding takes a text encoding iconv knows, not '" + v + "'";
            o.CueEncoding = v;
            break;
        case oiRecursive: o.Recursive = true; break;
        case oiNull: o.NullSeparated = true; break;
        case oiNoClobber: o.NoClobber = true; break;
        case oiAppend: o.Append = true; break;
        case oiKeepPartial: o.KeepPartial = true; break;
        case oiStrict: o.Strict = true; break;
        case oiTags: o.Tags = true; break;
        case oiSplit: o.Split = true; break;
        case oiInfo: o.Info = true; break;
        case oiQuiet: o.Quiet = true; break;
        case oiHelp: o.Help = true; break;
        case oiVersion: o.Version = true; break;
        case oiListFormats: o.ListFormats = true; break;
        case oiListLibraries: o.ListLibraries = true; break;
    }
    return {};
}

// The long option a name or an abbreviation of one names; sets `error` when
// none or several do.
const TOptionSpec* FindLong(const std::string& name, std::string& error) {
    // An exact name returns at once, even after abbreviations have matched. Otherwise a single
    // visible option that begins with `name` is taken: "rec" finds recursive, while "re" fits both
    // recursive and report and is an error. Hidden rows answer only to the exact comparison, so
    // "list-f" is unrecognized. A null result comes with `error` set.
    const TOptionSpec* found = nullptr;
    bool ambiguous = false;
    for (const TOptionSpec& spec : kOptions) {
        const std::string full = spec.Long;
        if (full == name) return &spec;
        if (!spec.Hidden && full.rfind(name, 0) == 0) {
            // `found` is never reset, so once a second match has set the flag, further matches
            // leave it set.
            ambiguous = found != nullptr;
            found = &spec;
        }
    }
    if (ambiguous) error = "option '--" + name + "' is ambiguous";
    else if (found == nullptr) error = "unrecognized option '--" + name + "'";
    return ambiguous ? nullptr : found;
}

}  // namespace

std::string ConvertUsage() {
    // The literals around ExtensionList() are joined at compile time, and only the extensions are
    // added at run time. The options and defaults named here are plain text, so a change to
    // kOptions or to a default has to be repeated by hand.
    return "Usage: corvanel-convert [OPTION]... FILE...\n"
           "Converts compressed audio files into WAV files named FILE.wav, beside each\n"
           "source or in the output folder. Types: " + ExtensionList() + "\n"
           "\n"
           "  -o, --output-dir=DIR   write the WAV files into DIR (an existing folder)\n"
           "  -r, --recursive        convert the files of the supported types below the\n"
           "                         folders named; with -o each output keeps its path\n"
           "                         below the folder named\n"
           "      --files-from=LIST  convert the names in LIST too, one a line\n"
           "                         (LIST - is standard input)\n"
           "  -0, --null             names in LIST end with a NUL byte, not a new line\n"
           "  -n, --no-clobber       keep an existing output and skip its source\n"
           "  -j, --jobs=N           convert up to N files at once (default: processors)\n"
           "      --format=FORMAT    pcm (default) or ima-adpcm\n"
           "      --block-size=N     IMA ADPCM block size in bytes (default 512)\n"
           "      --append           append to existing WAV files of the same format\n"
           "      --keep-partial     keep what a failed conversion decoded (whole frames)\n"
           "      --strict           fail a file whose damage a lossy decoder concealed,\n"
           "                         instead of converting it with a note\n"
           "      --tags             write the source's tags into each WAV file (LIST\n"
           "                         INFO and id3 chunks); not with --append\n"
           "      --cue-encoding=NAME  read cue sheets in text encoding NAME (an iconv\n"
           "                         name, e.g. CP932) instead of detecting it\n"
           "      --split            convert an image that carries its own cue sheet (a\n"
           "                         CUESHEET tag or FLAC block) into its tracks\n"
           "      --report=FILE      add one JSON object a line per file to FILE\n"
           "      --info             print each file's format and tags; convert nothing\n"
           "  -q, --quiet            report only files that failed or were skipped (not\n"
           "                         kept by -n), or converted with a note; no progress\n"
           "  -h, --help             show this help\n"
           "      --version          show the version\n"
           "\n"
           "A cue sheet (.cue) named or found by -r converts into one WAV file per track,\n"
           "\"NN - TITLE.wav\", cut from the image it names (which -r then does not\n"
           "convert whole); a gap goes to the track before it, audio before track 1 to\n"
           "track 00.\n"
           "\n"
           "Each file gives one line on standard error: converted, skipped, failed or\n"
           "interrupted. A new WAV file takes its name only when it is complete; a failed\n"
           "or interrupted conversion leaves an existing file of that name as it was.\n"
           "When two sources would give one output, the first named converts and the\n"
           "others are skipped.\n"
           "\n"
           "Exit status: 0 all converted (or kept by -n), 1 some failed or skipped (not\n"
           "kept by -n) or an output could not be written, 2 usage error, 128 + the\n"
           "signal's number when a signal stopped the batch (130 for Ctrl-C).\n";
}

TParseResult ParseConvertOptions(const std::vector<std::string>& args) {
    TParseResult result;
    // Both references point into `result`, so each return hands back the options gathered so far
    // along with the error. After an error those options are incomplete.
    TConvertOptions& o = result.Options;
    std::string& error = result.Error;
    bool onlyFiles = false;
    for (std::size_t i = 0; i < args.size() && error.empty(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument are shorter than two characters and count as file
        // names. After "--" every argument does, even one that begins with a dash.
        if (onlyFiles || arg.size() < 2 || arg[0] != '-') {
            o.Files.push_back(arg);
        } else if (arg == "--") {
            onlyFiles = true;
        } else if (arg[1] == '-') {
            const std::size_t eq = arg.find('=');
            // The name lies between the two dashes and the "=". For "--jobs=4" the "=" is at 6, so
            // four characters from position 2 give "jobs". The count can't go below zero, since
            // the first two characters are dashes.
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const TOptionSpec* spec = FindLong(name, error);
            if (spec == nullptr) break;
            // A flag with "=" is refused even when nothing follows it, so "--quiet=" is an error
            // as well.
            if (!spec->TakesValue && eq != std::string::npos) {
                error = "option '--" + std::string(spec->Long) + "' doesn't allow an argument";
            } else if (!spec->TakesValue) {
                error = Apply(spec->Id, {}, o);
            } else if (eq != std::string::npos) {
                error = Apply(spec->Id, arg.substr(eq + 1), o);
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like, even when it begins with a
                // dash: "--jobs -q" passes "-q" to Apply, which refuses it as a number. The
                // increment keeps the outer loop from reading the value again.
                error = Apply(spec->Id, args[++i], o);
            } else {
                error = "option '--" + std::string(spec->Long) + "' requires an argument";
            }
        } else {
            // A bundle of short options; one that takes a value takes the
            // rest of the bundle, or the next argument when nothing is left.
            for (std::size_t at = 1; at < arg.size() && error.empty(); ++at) {
                // For "-qj4" the first pass sets quiet, then j finds "4" left over and takes it as
                // its value. For "-j 4" nothing is left, so the next argument is used.
                const TOptionSpec* spec = nullptr;
                for (const TOptionSpec& s : kOptions)
                    if (s.Short != 0 && s.Short == arg[at]) spec = &s;
                if (spec == nullptr) {
                    error = "invalid option -- '" + std::string(1, arg[at]) + "'";
                } else if (!spec->TakesValue) {
                    error = Apply(spec->Id, {}, o);
                } else if (at + 1 < arg.size()) {
                    // The rest is taken as it stands. Unlike in a long option, an "=" here is part
                    // of the value.
                    error = Apply(spec->Id, arg.substr(at + 1), o);
                    // The remaining letters were the value, so they must not be read as options
                    // too.
                    break;
                } else if (i + 1 < args.size()) {
                    error = Apply(spec->Id, args[++i], o);
                } else {
                    error = "option requires an argument -- '" + std::string(1, arg[at]) + "'";
                }
            }
        }
    }
    // Requests for help, version or a list need no files and skip the checks below. The walk
    // doesn't stop at them, though, so a bad argument before or after --help is still a usage
    // error.
    if (!error.empty() || o.Help || o.Version || o.ListFormats || o.ListLibraries) return result;
    // The chain reports only the first rule broken. Names from --files-from count as input, so the
    // last rule asks for files only when no list was given; the lists themselves aren't read here.
    if (o.NullSeparated && o.FilesFrom.empty())
        error = "--null describes the lists of --files-from, and none was given";
    else if (o.Tags && o.Append)
        // Appended data has to stay the file's last chunk.
        error = "--tags cannot be used with --append";
    else if (o.NoClobber && o.Append)
        error = "--no-clobber keeps existing outputs, which --append extends: choose one";
    else if (o.Files.empty() && o.FilesFrom.empty())
        error = "no files given";
    return result;
}

}  // namespace corvanel
