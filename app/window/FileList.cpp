#include "app/window/FileList.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QSysInfo>

#include <algorithm>
#include <optional>

#include "app/window/ClipboardSelection.h"

namespace corvanel {
namespace {

bool IsLocalHost(const QByteArray& host) {
    if (host.isEmpty() || host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    return host.compare(QSysInfo::machineHostName().toUtf8(), Qt::CaseInsensitive) == 0;
}

// The name a file: URI stands for, or nothing when it names no local file.
std::optional<std::string> LocalName(QByteArray uri) {
    if (uri.left(5).toLower() != "file:") return std::nullopt;
    uri.remove(0, 5);
    // A query or fragment is not part of the name; a '#' or '?' inside a name
    // is percent-encoded by every file manager.
    for (const char end : {'?', '#'}) {
        const qsizetype at = uri.indexOf(end);
        if (at >= 0) uri.truncate(at);
    }
    if (uri.startsWith("//")) {
        const qsizetype slash = uri.indexOf('/', 2);
        if (slash < 0) return std::nullopt;
        if (!IsLocalHost(uri.mid(2, slash - 2))) return std::nullopt;
        uri.remove(0, slash);
    }
    if (!uri.startsWith('/')) return std::nullopt;
    const QByteArray name = QByteArray::fromPercentEncoding(uri);
    // A NUL cannot be part of a file name; such a URI names nothing.
    if (name.contains('\0')) return std::nullopt;
    return name.toStdString();
}

}  // namespace

std::vector<std::string> LocalNamesFromUriList(const QByteArray& list) {
    std::vector<std::string> names;
    for (const QByteArray& line : list.split('\n')) {
        const QByteArray uri = line.trimmed();
        if (uri.isEmpty() || uri.startsWith('#')) continue;
        if (std::optional<std::string> name = LocalName(uri)) names.push_back(std::move(*name));
    }
    return names;
}

bool CarriesFileList(const QMimeData& data) {
    return std::ranges::any_of(kClipboardListFormats,
                               [&](const char* format) { return data.hasFormat(QString::fromLatin1(format)); });
}

TFileList FileListOf(const QMimeData& data) {
    for (const char* format : kClipboardListFormats) {
        if (!data.hasFormat(QString::fromLatin1(format))) continue;
        const QByteArray bytes = data.data(QString::fromLatin1(format));
        if (bytes.isEmpty()) return {TFileList::flUnreadable, {}};
        return {TFileList::flPresent, LocalNamesFromUriList(bytes)};
    }
    return {};
}

void AcceptFileListDrag(QDragMoveEvent& event) {
    if (CarriesFileList(*event.mimeData())) event.acceptProposedAction();
}

TFileList TakeDroppedList(QDropEvent& event) {
    TFileList list = FileListOf(*event.mimeData());
    if (list.State != TFileList::flAbsent) event.acceptProposedAction();
    return list;
}

}  // namespace corvanel
