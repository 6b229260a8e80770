#pragma once

#include <string>
#include <vector>

#include <QByteArray>

class QDragMoveEvent;
class QDropEvent;
class QMimeData;

namespace corvanel {

// The local file names of a list of URIs (text/uri-list, or GNOME's
// copied-files form, whose leading "copy"/"cut" line is no URI), in list
// order, as the exact bytes of the names. Lines that are not local file: URIs
// (comments, other schemes, files on other hosts) are skipped.
std::vector<std::string> LocalNamesFromUriList(const QByteArray& list);

// The file list that a drop or the clipboard carries: text/uri-list first,
// then x-special/gnome-copied-files. A list may hold no local file at all.
// A form that is announced but yields no bytes is unreadable: on X11 that is
// what an owner that does not answer in time leaves behind.
struct TFileList {
    enum TState { flAbsent, flUnreadable, flPresent };
    TState State = flAbsent;
    std::vector<std::string> Names;
};
TFileList FileListOf(const QMimeData& data);
// Whether one of the forms is announced; cheap enough for every drag move.
bool CarriesFileList(const QMimeData& data);

// For the drop targets: a drag (entry or move) is accepted when it carries a
// file list, and so is a drop, whose list is returned.
void AcceptFileListDrag(QDragMoveEvent& event);
TFileList TakeDroppedList(QDropEvent& event);

}  // namespace corvanel
