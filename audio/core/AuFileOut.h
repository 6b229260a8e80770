#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/core/AuOutput.h"
#include "audio/core/HeldFolder.h"

namespace corvanel {

enum TFileOutputMode { foRewrite = 0, foAppend = 1 };

// The base of outputs that write a named file.
//
// A run's file either ends complete or changes nothing: a new file is written
// under a temporary name in the named file's own folder and takes the name
// only when the run commits it, so a run that fails or is stopped leaves
// whatever had that name as it was (a name that is a symbolic link is
// replaced as a link, never written through). An existing file opened for
// appending is extended in place; discarding cuts it back to the length and
// the first bytes it had when it was opened.
//
// Given a held folder, the file's name lies below it and every step is made
// relative to the held descriptor, after checking that the folder's name
// still leads to it; without one, names are used as they are.
class TAuFileOut : public TAuStreamedOutput {
public:
    ~TAuFileOut() override;

    const std::string& FileName() const { return FFileName; }
    // Stores the name (UTF-8 bytes, used as they are); an open file is not touched.
    void SetFileName(const std::string& name);
    const std::u16string& WideFileName() const { return FWideFileName; }

    TFileOutputMode FileMode() const { return FFileMode; }
    // A file output that cannot append stays in rewrite mode; writers that can
    // append override this.
    virtual void SetFileMode(TFileOutputMode) { FFileMode = foRewrite; }
    // Whether the next run can write an input that hands its PCM over in
    // pieces (its PositionedSource) at their places in the file.
    virtual bool PlacesPieces() const { return false; }

    // A run that fails keeps what it wrote under the file's name, made whole
    // by the writer, instead of leaving nothing (for recovering damaged
    // sources). A stopped run still leaves nothing.
    bool KeepPartial() const { return FKeepPartial; }
    void SetKeepPartial(bool value) {
        if (!FActive) FKeepPartial = value;
    }

    // Set while idle; the file name must then lie below the folder's name.
    void SetHeldFolder(std::shared_ptr<const THeldFolder> folder) {
        if (!FActive) FHeldFolder = std::move(folder);
    }

    // A new file takes its name only where nothing has it yet, even if an
    // entry of that name appeared while the run wrote: the run then fails
    // (its file removed) with OutputExisted() set until the next run starts.
    bool NoReplace() const { return FNoReplace; }
    void SetNoReplace(bool value) {
        if (!FActive) FNoReplace = value;
    }
    bool OutputExisted() const { return FOutputExisted; }

    // Bytes a writer that can carry them puts behind its audio in each new
    // file (tag chunks); empty, the default, puts nothing there. An appended
    // file keeps its audio last and takes none. Set while idle.
    const std::vector<std::uint8_t>& TrailingChunks() const { return FTrailingChunks; }
    void SetTrailingChunks(std::vector<std::uint8_t> value) {
        if (!FActive) FTrailingChunks = std::move(value);
    }

protected:
    // Opens a new file for this run under a temporary name (see above).
    void CreateOutputFile();
    // Opens the existing file of this name to extend it in place.
    void OpenOutputFileForAppend();
    // Makes the run's file final and closes it: a new file takes the name, an
    // appended one stays as it is now.
    void CommitOutputFile();
    // Undoes the run's file and closes it: a new file is removed, an appended
    // one cut back to what it was. Never raises: it runs on failure paths.
    void DiscardOutputFile() noexcept;
    // Writes all `count` bytes at `offset` of the run's file without moving
    // its position, from any number of threads at once: pieces of one file
    // decoded side by side each land at their place. Raises on a failed or
    // short write (a full disk).
    void WriteAt(std::int64_t offset, const void* data, std::int64_t count);
    // Reads back `count` bytes at `offset` of the run's file, written before,
    // without moving its position; from any thread. Raises when they cannot
    // all be read.
    void ReadAt(std::int64_t offset, void* data, std::int64_t count);

    TFileOutputMode FFileMode = foRewrite;
    std::vector<std::uint8_t> FTrailingChunks;

private:
    void ReleaseStream() noexcept;
    // WriteAt and ReadAt: all `count` bytes at `offset`, through the
    // stream's positioned calls.
    template <typename Byte>
    void MoveAt(std::int64_t offset, Byte* p, std::int64_t count, const char* failure, int shortError);
    // What names are relative to, and the file's name relative to it.
    int FolderHandle() const;
    std::string PlacedName() const;
    // Raises EAuException(message) when the held folder is lost or the name
    // lies outside it.
    void CheckPlace(const std::string& message) const;
    // The temporary file's name as the user knows it.
    std::string TemporaryPath() const;

    std::string FFileName;
    std::u16string FWideFileName;
    bool FKeepPartial = false;
    bool FNoReplace = false;
    bool FOutputExisted = false;
    std::shared_ptr<const THeldFolder> FHeldFolder;
    std::string FTemporaryName;            // of a new file until it is committed
    std::int64_t FAppendedFrom = -1;       // an appended file's length when opened
    std::vector<std::uint8_t> FAppendedHead;  // and its first bytes, where sizes live
};

}  // namespace corvanel
