// The file lists that drops and the clipboard carry, and the names the folder
// field and the jobs make of them.
#include <gtest/gtest.h>

#include <QMimeData>
#include <QSysInfo>
#include <QUrl>

#include "app/window/DirectoryEdit.h"
#include "app/window/FileList.h"
#include "app/window/FormMain.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Names = std::vector<std::string>;

// Checks how the file lists of drops and the clipboard turn into local names, and how such names
// and the folder field's text turn into folder strings. Input goes in as raw bytes, as a QMimeData
// object or as text, and the result is compared with an exact expected value. The table-driven
// tests stream the row's label or input into the failure message, and a failed row does not stop
// the rows after it. No test depends on another, so their order does not matter.
struct UriCase {
    const char* What;
    QByteArray List;
    Names Expected;
};

// Names are compared as bytes, not as QString text: %FF%FE is not valid UTF-8 and must come back
// as the bytes FF FE. The list keeps its order and repeats, so b, a, b gives three names.
TEST(WindowLists, LocalNamesOfAUriList) {
    // Read at run time, since the "this machine" row has to carry the name of whichever machine
    // runs the test.
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    const UriCase cases[] = {
        {"two files, CRLF", "file:///tmp/a.flac\r\nfile:///tmp/b.ogg\r\n", {"/tmp/a.flac", "/tmp/b.ogg"}},
        {"order and duplicates kept", "file:///b\nfile:///a\nfile:///b", {"/b", "/a", "/b"}},
        {"comments and blanks", "# a comment\r\n\r\n  file:///x.mp3  \r\n", {"/x.mp3"}},
        {"other schemes skipped", "http://example.com/a.mp3\r\nfile:///y.mpc\r\nsmb://h/s/z.ape", {"/y.mpc"}},
        {"localhost", "file://localhost/z.tta", {"/z.tta"}},
        {"this machine", "file://" + host + "/m.wma", {"/m.wma"}},
        {"another machine", "file://elsewhere.invalid/z.tta", {}},
        {"scheme in capitals", "FILE:///Upper.FLAC", {"/Upper.FLAC"}},
        {"short form", "file:/single.ogg", {"/single.ogg"}},
        {"relative", "file:relative.ogg", {}},
        {"no path after host", "file://localhost", {}},
        {"percent-encoded UTF-8 and blank", "file:///tmp/%E6%9B%B2%20a.flac", {"/tmp/\xe6\x9b\xb2 a.flac"}},
        {"bytes that are no UTF-8 stay", "file:///tmp/%FF%FE.flac", {"/tmp/\xff\xfe.flac"}},
        {"encoded # and ? are part of the name", "file:///tmp/a%23b%3F.flac", {"/tmp/a#b?.flac"}},
        {"fragment and query are not", "file:///tmp/a.flac#t=3\nfile:///tmp/b.ogg?x=1", {"/tmp/a.flac", "/tmp/b.ogg"}},
        {"NUL names nothing", "file:///tmp/%00x.flac\nfile:///ok", {"/ok"}},
        {"copied-files form", "copy\nfile:///a.mp3\nfile:///b.mp3", {"/a.mp3", "/b.mp3"}},
        {"cut form", "cut\nfile:///c.mp3", {"/c.mp3"}},
        {"empty", "", {}},
    };
    for (const UriCase& c : cases) EXPECT_EQ(LocalNamesFromUriList(c.List), c.Expected) << c.What;
}

TEST(WindowLists, TheListADropOrTheClipboardCarries) {
    struct Case {
        const char* What;
        // Pairs in a vector keep the order in which formats are set. In "uri list wins" the
        // copied-files form is set first, so the other format cannot win merely by coming first.
        std::vector<std::pair<QString, QByteArray>> Formats;
        // Names alone cannot tell the states apart: a list holding only an http address is
        // flPresent with no names, while an announced format with empty data is flUnreadable, also
        // with no names.
        TFileList::TState State;
        Names Expected;
    };
    const QString uriList = QStringLiteral("text/uri-list");
    const QString copied = QStringLiteral("x-special/gnome-copied-files");
    const QString plain = QStringLiteral("text/plain");
    const Case cases[] = {
        {"text only", {{plain, "/tmp/a.flac"}}, TFileList::flAbsent, {}},
        {"nothing", {}, TFileList::flAbsent, {}},
        {"uri list", {{uriList, "file:///a.flac\r\n"}}, TFileList::flPresent, {"/a.flac"}},
        {"copied files", {{copied, "copy\nfile:///b.ogg"}}, TFileList::flPresent, {"/b.ogg"}},
        {"uri list wins", {{copied, "copy\nfile:///b.ogg"}, {uriList, "file:///a.flac"}}, TFileList::flPresent,
         {"/a.flac"}},
        {"no local file", {{uriList, "http://example.com/a.mp3"}}, TFileList::flPresent, {}},
        {"announced, nothing delivered", {{uriList, ""}}, TFileList::flUnreadable, {}},
    };
    for (const Case& c : cases) {
        // Built anew for each row, because setData adds to the formats already held and an earlier
        // row's list would remain.
        QMimeData data;
        for (const auto& [format, bytes] : c.Formats) data.setData(format, bytes);
        const TFileList list = FileListOf(data);
        EXPECT_EQ(list.State, c.State) << c.What;
        EXPECT_EQ(list.Names, c.Expected) << c.What;
        // An unreadable list still counts as carried; only flAbsent gives false.
        EXPECT_EQ(CarriesFileList(data), c.State != TFileList::flAbsent) << c.What;
    }
}

TEST(WindowLists, UrlsSetByQtItselfAreRead) {
    // What a drop from another Qt program carries.
    QMimeData data;
    // Here Qt writes the list itself. The # in b#.ogg must survive as part of the name instead of
    // starting a fragment, and the https address drops out, so three URLs give two names.
    data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/\u66f2 1.flac")), QUrl(QStringLiteral("https://x.invalid/a")),
                  QUrl::fromLocalFile(QStringLiteral("/tmp/b#.ogg"))});
    const TFileList list = FileListOf(data);
    EXPECT_EQ(list.State, TFileList::flPresent);
    // The parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(list.Names, (Names{"/tmp/\xe6\x9b\xb2 1.flac", "/tmp/b#.ogg"}));
}

// A folder's name stays as given, with or without its final slash; another name is cut after its
// last slash, even if nothing exists there. With no slash, as in relative.flac, the text is empty.
TEST(WindowLists, FolderTextOfADroppedName) {
    TTempDir dir;
    // The file has to exist so that its row covers a real file beside the missing one; its content
    // does not matter.
    WriteFileBytes(dir / "song.flac", {});
    const struct {
        std::string Name;
        std::string Expected;
    } cases[] = {
        {dir.Path(), dir.Path()},
        {dir.Path() + "/", dir.Path() + "/"},
        {dir / "song.flac", dir.Path() + "/"},
        {"/no/such/folder/x.flac", "/no/such/folder/"},
        {"relative.flac", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DroppedFolderText(c.Name), c.Expected) << c.Name;
}

// A slash is added only where the text lacks one, so "/" stays "/". Empty text must stay empty,
// since a lone slash would name the root folder.
TEST(WindowLists, OutputFolderOfAJobEndsInASlash) {
    const struct {
        QString Text;
        std::string Expected;
    } cases[] = {
        {QString(), ""},
        {QStringLiteral("/out"), "/out/"},
        {QStringLiteral("/out/"), "/out/"},
        {QStringLiteral("/"), "/"},
        {QStringLiteral("/\u97f3\u697d"), "/\xe9\x9f\xb3\xe6\xa5\xbd/"},
        {QStringLiteral("not checked"), "not checked/"},
    };
    for (const auto& c : cases) EXPECT_EQ(JobOutputFolder(c.Text), c.Expected) << c.Text.toStdString();
}

}  // namespace
}  // namespace corvanel::test
