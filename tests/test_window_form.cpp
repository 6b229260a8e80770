// The window: its controls, drops on it (of files and of cue sheets) and on
// the folder field, the status line, and the folder text the jobs get.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include <QApplication>
#include <QCheckBox>
#include <QCompleter>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionButton>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include "app/window/DirectoryEdit.h"
#include "app/window/FormMain.h"
#include "audio/wave/WaveOut.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/TempDir.h"
#include "tests/window/WindowTesting.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;

// The decoder table and the expected outputs use the same figures. 8000 bytes hold more than three
// CD frames of 2352 bytes, so the cue sheet test can cut after one frame and still have 5648 bytes
// for the second track.
const TSyntheticSpec Source{.SourceBytes = 8000, .BlockBytes = 1000};

// Each test gets its own window, folder and synthetic decoders. The gate starts shut and holds
// conversions back: a test that needs outputs opens it first, while one that studies the count or
// expects no job leaves it shut.
class WindowTest : public testing::Test {
protected:
    // The table has to be in place before a test drops anything, since the jobs take their
    // decoders from the form. A failed ASSERT here makes GoogleTest skip the test's body.
    void SetUp() override {
        Form.Decoders = &Table;
        Form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
    }
    // The gate is opened before the wait, because a test that failed early may have left jobs held
    // at it. The jobs must have ended before the members go, as they use the table and the gate.
    void TearDown() override {
        Gate.Open();
        EXPECT_TRUE(WaitForJobsToEnd());
    }

    // Finds a control by type and object name. EXPECT is used because ASSERT cannot stand in a
    // function that returns a value, so a missing control comes back as null after the failure is
    // recorded.
    template <typename T>
    T* Control(const char* name) {
        T* control = Form.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(control, nullptr) << name;
        return control;
    }
    // Drops are aimed in the window's coordinates, so the control's own centre is mapped to the
    // form.
    QPoint CentreOf(const QWidget* control) const { return control->mapTo(&Form, control->rect().center()); }
    // Takes ownership of the data, which lets callers pass a fresh object; it lives until DropAt
    // has returned.
    bool Drop(QPoint where, QMimeData* data) {
        const std::unique_ptr<QMimeData> owned(data);
        return DropAt(Form, where, *owned);
    }

    // The order of the members matters. The table is built with the gate's address and the form
    // points to the table, so both come before the form; destruction runs the other way, and the
    // form goes while they still exist.
    TTempDir Dir;
    TGate Gate;
    std::vector<TDecoderRow> Table = SyntheticTable(Source, &Gate);
    TForm_Main Form;
    // Records the texts the status line is given after this point. The idle text the label starts
    // with is not among them, so a log that is still empty means no job has counted a name.
    TStatusLog Status{Form};
};

TEST_F(WindowTest, CaptionSizeAndWindowButtons) {
    EXPECT_EQ(Form.windowTitle(), QStringLiteral("Corvanel"));
    EXPECT_EQ(Form.size(), QSize(315, 217));
    EXPECT_EQ(Form.minimumSize(), Form.maximumSize()) << "the window must not be resizable";
    EXPECT_EQ(Form.pos(), QPoint(0, 0));
    const Qt::WindowFlags flags = Form.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(Form.palette().color(QPalette::Window), Form.palette().color(QPalette::Button));
    // The icon is an SVG: without the SVG icon engine it would be empty.
    EXPECT_FALSE(Form.windowIcon().pixmap(32, 32).isNull());
}

TEST_F(WindowTest, ControlsStandWhereTheyWereDrawnWithTheirTexts) {
    const struct {
        const char* Name;
        // Left, top and height must match exactly; the width is only a minimum, as the font in use
        // may need more room.
        QRect Drawn;
        QString Text;
    } labels[] = {
        {"Label_Info", {54, 20, 206, 19}, QStringLiteral("ドロップすると変換を開始します。")},
        {"Label1", {54, 70, 40, 19}, QStringLiteral("状態：")},
        {"Label_Status", {112, 70, 48, 19}, QStringLiteral("待機中")},
        {"Label2", {33, 122, 95, 19}, QStringLiteral("出力先フォルダ")},
    };
    for (const auto& l : labels) {
        QLabel* label = Control<QLabel>(l.Name);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), l.Text) << l.Name;
        EXPECT_EQ(label->geometry().topLeft(), l.Drawn.topLeft()) << l.Name;
        EXPECT_EQ(label->height(), l.Drawn.height()) << l.Name;
        EXPECT_GE(label->width(), l.Drawn.width()) << l.Name;
        // The whole text shows, within the window.
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(l.Text)) << l.Name;
        EXPECT_LE(label->geometry().right(), Form.width()) << l.Name;
    }
    auto* edit = Control<TDirectoryEdit>("JvDirectoryEdit");
    auto* box = Control<QCheckBox>("CheckBox_Clip");
    ASSERT_TRUE(edit && box);
    EXPECT_EQ(edit->geometry(), QRect(33, 147, 258, 27));
    EXPECT_EQ(edit->Text(), QString());
    EXPECT_EQ(edit->DialogTitle, QStringLiteral("出力先フォルダを選択"));
    EXPECT_EQ(box->geometry(), QRect(33, 186, 141, 21));
    EXPECT_EQ(box->text(), QStringLiteral("クリップボード監視"));
    EXPECT_FALSE(box->isChecked());
    // initFrom copies the widget's state, rectangle and font metrics but not its text, which is
    // therefore set by hand. The style then gives the area left beside the tick mark, and that is
    // what the text must fit, not the full 141 pixels.
    QStyleOptionButton option;
    option.initFrom(box);
    option.text = box->text();
    const QRect textArea = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
    EXPECT_GE(textArea.width(), box->fontMetrics().horizontalAdvance(box->text())) << "the check box's text is cut";
}

TEST_F(WindowTest, TabGoesFromTheCheckBoxToTheFolderField) {
    Form.activateWindow();
    // There is no focus widget until the window is active, so the wait has to come before the
    // first check.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Form));
    auto* edit = Control<TDirectoryEdit>("JvDirectoryEdit");
    auto* box = Control<QCheckBox>("CheckBox_Clip");
    EXPECT_EQ(QApplication::focusWidget(), box);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), edit->Edit());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), edit->Button());
    // From the button Tab wraps round to the check box: the cycle has three stops, and no label is
    // one of them.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), box);
}

TEST_F(WindowTest, TwoDropsAddUpOnTheStatusLineAndCountDownToIdle) {
    const auto first = MakeSources(Dir.Path(), {"a.syn", "b.syn", "c.syn"});
    const auto second = MakeSources(Dir.Path(), {"d.syn", "e.syn"});
    // On the window's empty part, and on a label, which is no drop target.
    EXPECT_TRUE(Drop({5, 5}, UriListData(first)));
    EXPECT_TRUE(Drop(CentreOf(Control<QLabel>("Label_Info")), UriListData(second)));
    // The gate holds every conversion back: the count can only rise.
    ASSERT_TRUE(Status.WaitFor(QStringLiteral("残りファイル数 5"))) << Status.Texts().join(u'|').toStdString();
    EXPECT_EQ(Control<QLabel>("Label_Status")->text(), QStringLiteral("残りファイル数 5"));
    // Opened only once 5 has been shown. Otherwise the first job could finish files before the
    // second had counted its own, and the sequence below would vary from run to run.
    Gate.Open();
    ASSERT_TRUE(Status.WaitFor(QStringLiteral("待機中"))) << Status.Texts().join(u'|').toStdString();
    // One first count, then 5 down to 1, then idle: 1 + 5 + 1 = 7. It is an ASSERT because the
    // next checks index into the list.
    ASSERT_EQ(Status.Texts().size(), 7);
    // Either job may have counted its names first.
    EXPECT_TRUE(Status.Texts()[0] == QStringLiteral("残りファイル数 3") ||
                Status.Texts()[0] == QStringLiteral("残りファイル数 2"));
    EXPECT_EQ(Status.Texts().mid(1), (QStringList{QStringLiteral("残りファイル数 5"), QStringLiteral("残りファイル数 4"),
                                                  QStringLiteral("残りファイル数 3"), QStringLiteral("残りファイル数 2"),
                                                  QStringLiteral("残りファイル数 1"), QStringLiteral("待機中")}));
    EXPECT_EQ(Control<QLabel>("Label_Status")->text(), QStringLiteral("待機中"));
    ASSERT_TRUE(WaitForJobsToEnd());
    for (const auto* list : {&first, &second})
        for (const std::string& source : *list) ExpectPatternWav(source + ".wav", Source);
}

TEST_F(WindowTest, ADroppedCueSheetBecomesItsTracksBesideIt) {
    Gate.Open();
    const std::string image = MakeSources(Dir.Path(), {"image.syn"}).front();
    // The image is named without a folder, so it has to be found beside the sheet. The last field
    // of an INDEX counts CD frames: track 2 starts at frame 1. It has no title, so its file is
    // named by its number alone.
    const std::string sheet = "FILE \"image.syn\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"A\"\n    INDEX 01 00:00:00\n"
                              "  TRACK 02 AUDIO\n    INDEX 01 00:00:01\n";
    WriteFileBytes(Dir / "album.cue", {sheet.begin(), sheet.end()});
    EXPECT_TRUE(Drop({5, 5}, UriListData({Dir / "album.cue"})));
    ASSERT_TRUE(Status.WaitFor(QStringLiteral("待機中"))) << Status.Texts().join(u'|').toStdString();
    // The sheet first counts as one name; once it is read, its two tracks take its place and the
    // count rises to 2 before going down.
    EXPECT_EQ(Status.Texts(), (QStringList{QStringLiteral("残りファイル数 1"), QStringLiteral("残りファイル数 2"),
                                           QStringLiteral("残りファイル数 1"), QStringLiteral("待機中")}));
    ASSERT_TRUE(WaitForJobsToEnd());
    // A CD frame is 588 samples of 4 bytes.
    using TTrack = std::tuple<std::string, std::int64_t, std::int64_t>;  // name, bytes [first, end) of the pattern
    // Track 1 is bytes 0 to 2351 and track 2 bytes 2352 to 7999, so the two together cover the
    // whole image.
    for (const auto& [name, first, end] : {TTrack{"01 - A.wav", 0, 588 * 4}, {"02.wav", 588 * 4, Source.SourceBytes}}) {
        const TWavReadBack wav = ReadWavWithLibsndfile(Dir / name);
        ASSERT_TRUE(wav.Opened) << name;
        std::vector<std::uint8_t> slice;
        // The pattern is taken at the position in the image, not in the track: track 2 must go on
        // at byte 2352 and not begin the pattern anew.
        for (std::int64_t at = first; at < end; ++at) slice.push_back(PatternByte(at));
        EXPECT_TRUE(wav.Data == slice) << name << ": " << wav.Data.size() << " bytes";
    }
    // Neither the sheet nor the whole image may be converted as a plain file besides the tracks.
    EXPECT_FALSE(fs::exists(Dir / "album.cue.wav"));
    EXPECT_FALSE(fs::exists(image + ".wav"));
}

TEST_F(WindowTest, DropsOfFoldersAndOfNoLocalFile) {
    Gate.Open();
    // The folder is named like a source, so its name alone does not keep it from being converted.
    fs::create_directory(Dir / "folder.syn");
    // A folder counts and is skipped.
    EXPECT_TRUE(Drop({5, 5}, UriListData({Dir / "folder.syn"})));
    ASSERT_TRUE(Status.WaitFor(QStringLiteral("待機中")));
    EXPECT_EQ(Status.Texts(), (QStringList{QStringLiteral("残りファイル数 1"), QStringLiteral("待機中")}));
    // A list without a local file starts a job that ends at once.
    auto* web = new QMimeData;
    // The format is a file list, so the drop is accepted even though no name comes out of it.
    web->setData(QStringLiteral("text/uri-list"), "https://example.invalid/a.syn\r\n");
    EXPECT_TRUE(Drop({5, 5}, web));
    ASSERT_TRUE(WaitForJobsToEnd());
    // Still the two texts of the folder's drop: a job without names puts nothing on the status
    // line.
    EXPECT_EQ(Status.Texts().size(), 2);
    // Plain text is no file list: the drop is refused.
    auto* text = new QMimeData;
    // The text is a path, yet only the format of the data decides whether a drop is taken.
    text->setText(QString::fromStdString(Dir / "x.syn"));
    EXPECT_FALSE(Drop({5, 5}, text));
    EXPECT_EQ(TDecodeThread::RunningJobs(), 0);
    EXPECT_FALSE(fs::exists(Dir / "folder.syn.wav"));
}

TEST_F(WindowTest, TheJobGetsTheNamesAWaveWriterAndTheFolderWithItsSlash) {
    Gate.Open();
    fs::create_directory(Dir / "out");
    auto* edit = Control<TDirectoryEdit>("JvDirectoryEdit");
    edit->SetText(QString::fromStdString(Dir / "out"));
    const auto sources = MakeSources(Dir.Path(), {"x.syn", "y.syn"});
    // This job is never started, so its fields can be read without a thread working on them; the
    // test owns it and drops it at the end.
    const std::unique_ptr<TDecodeThread> job = Form.PrepareJob(sources);
    EXPECT_EQ(job->SourceFiles, sources);
    // The field holds the folder without a slash, and the job must get it with one, as the folder
    // and the file name are simply joined.
    EXPECT_EQ(job->OutputFolder, Dir / "out/");
    EXPECT_NE(dynamic_cast<TWaveOut*>(job->Writer.get()), nullptr);
    EXPECT_EQ(job->Decoders, &Table);
    // And the whole way: the outputs land in the folder, not beside it.
    EXPECT_TRUE(Drop({5, 5}, UriListData(sources)));
    ASSERT_TRUE(WaitForJobsToEnd());
    for (const char* name : {"x.syn", "y.syn"}) {
        ExpectPatternWav(Dir / ("out/" + std::string(name) + ".wav"), Source);
        EXPECT_FALSE(fs::exists(Dir / (std::string(name) + ".wav"))) << name;
    }
    // This is the name that joining without the slash would give: "out" followed by "x.syn.wav".
    EXPECT_FALSE(fs::exists(Dir / "outx.syn.wav"));
}

TEST_F(WindowTest, DeleteAndBackspaceEmptyTheWholeFolderField) {
    auto* edit = Control<TDirectoryEdit>("JvDirectoryEdit");
    const QString folder = QStringLiteral("/home/user/音楽");
    // Backspace and Delete empty the field wherever the cursor stands, even in the middle, where
    // they would normally take one character. Left and End only move the cursor and must leave the
    // text alone.
    const struct {
        Qt::Key Key;
        int Cursor;
        QString After;
    } cases[] = {
        {Qt::Key_Backspace, static_cast<int>(folder.size()), QString()},
        {Qt::Key_Backspace, 3, QString()},
        {Qt::Key_Delete, 0, QString()},
        {Qt::Key_Delete, 5, QString()},
        {Qt::Key_Left, 5, folder},
        {Qt::Key_End, 0, folder},
    };
    for (const auto& c : cases) {
        // Set afresh for each case, since the case before may have emptied the field.
        edit->SetText(folder);
        edit->Edit()->setCursorPosition(c.Cursor);
        QTest::keyClick(edit->Edit(), c.Key);
        EXPECT_EQ(edit->Text(), c.After) << c.Key << " at " << c.Cursor;
    }
    // Other keys edit as usual, and typing goes on in the emptied field.
    edit->SetText(QStringLiteral("/tmp"));
    edit->Edit()->setCursorPosition(4);
    QTest::keyClicks(edit->Edit(), QStringLiteral("/x"));
    EXPECT_EQ(edit->Text(), QStringLiteral("/tmp/x"));
    // Backspace clears all of "/tmp/x", so typing "/o" leaves just "/o"; a Backspace that took one
    // character would give "/tmp//o".
    QTest::keyClick(edit->Edit(), Qt::Key_Backspace);
    QTest::keyClicks(edit->Edit(), QStringLiteral("/o"));
    EXPECT_EQ(edit->Text(), QStringLiteral("/o"));
}

TEST_F(WindowTest, ADropOnTheFolderFieldSetsItFromTheFirstNameAndConvertsNothing) {
    auto* edit = Control<TDirectoryEdit>("JvDirectoryEdit");
    fs::create_directory(Dir / "music");
    const auto files = MakeSources(Dir / "music", {"song.syn", "other.syn"});
    // An existing folder is taken as it is. Any other path is cut after its last slash, whether or
    // not the file exists, so gone/x.syn gives "gone/". In the third case the folder comes first
    // and the file after it has no effect.
    const struct {
        const char* What;
        std::vector<std::string> Names;
        std::string Expected;
    } cases[] = {
        {"a folder", {Dir / "music"}, Dir / "music"},
        {"a music file", {files[0]}, Dir / "music/"},
        {"the first name only", {Dir.Path(), files[1]}, Dir.Path()},
        {"a missing file", {Dir / "gone/x.syn"}, Dir / "gone/"},
    };
    // The field is made of a line edit and a button, and a drop must work the same on either.
    for (const QWidget* part : {static_cast<QWidget*>(edit->Edit()), static_cast<QWidget*>(edit->Button())}) {
        for (const auto& c : cases) {
            // A placeholder that no case expects, so a drop that changed nothing would show.
            edit->SetText(QStringLiteral("before"));
            EXPECT_TRUE(Drop(CentreOf(part), UriListData(c.Names))) << c.What;
            EXPECT_EQ(edit->Text().toStdString(), c.Expected) << c.What;
        }
        // A list without a local file leaves the field as it is.
        auto* web = new QMimeData;
        web->setData(QStringLiteral("text/uri-list"), "https://example.invalid/a.syn\r\n");
        edit->SetText(QStringLiteral("before"));
        EXPECT_TRUE(Drop(CentreOf(part), web));
        EXPECT_EQ(edit->Text(), QStringLiteral("before"));
    }
    // No job was started: a job counts its names at once.
    EXPECT_EQ(TDecodeThread::RunningJobs(), 0);
    // Lets waiting events reach the status line before it is checked for being empty.
    QCoreApplication::processEvents();
    EXPECT_TRUE(Status.Texts().isEmpty()) << Status.Texts().join(u'|').toStdString();
    EXPECT_FALSE(fs::exists(files[0] + ".wav"));
}

TEST_F(WindowTest, TheFolderFieldSuggestsFoldersOnly) {
    auto* edit = Control<TDirectoryEdit>("JvDirectoryEdit");
    fs::create_directory(Dir / "alpha_one");
    fs::create_directory(Dir / "alpha_two");
    fs::create_directory(Dir / "beta");
    // A file that shares the typed beginning with two of the folders: it must be left out for
    // being a file, while beta is left out for its name.
    MakeSources(Dir.Path(), {"alpha_file.syn"});
    QCompleter* completer = edit->Edit()->completer();
    ASSERT_NE(completer, nullptr);
    // The folder model reads the disk on a thread of its own; a user typing
    // gives it the time, the test waits for it.
    auto* folders = qobject_cast<QFileSystemModel*>(completer->model());
    ASSERT_NE(folders, nullptr);
    const QModelIndex parent = folders->index(QString::fromStdString(Dir.Path()));
    folders->fetchMore(parent);
    // Waits up to a minute for the three folders. Typing before they are loaded could find too few
    // suggestions.
    ASSERT_TRUE(QTest::qWaitFor([&] { return folders->rowCount(parent) >= 3; }, 60000));
    Form.activateWindow();
    edit->Edit()->setFocus();
    QTest::keyClicks(edit->Edit(), QString::fromStdString(Dir / "alp"));
    QStringList suggested;
    // setCurrentRow returns false past the last match, which ends the loop.
    for (int row = 0; completer->setCurrentRow(row); ++row) suggested << completer->currentCompletion();
    // Sorted because only the set of suggestions is tested, not their order.
    suggested.sort();
    EXPECT_EQ(suggested, (QStringList{QString::fromStdString(Dir / "alpha_one"), QString::fromStdString(Dir / "alpha_two")}));
}

TEST_F(WindowTest, TheBrowseButtonAsksForAFolderWithItsPrompt) {
    auto* edit = Control<TDirectoryEdit>("JvDirectoryEdit");
    fs::create_directory(Dir / "chosen");
    QString title;
    // The first function opens the dialog and the second answers it. The title is kept in a
    // variable, to be checked after the dialog has closed.
    AnswerFileDialog([&] { QTest::mouseClick(edit->Button(), Qt::LeftButton); },
                     [&](QFileDialog& dialog) {
                         title = dialog.windowTitle();
                         // The dialog is only moved into the folder and nothing is picked inside
                         // it, so accepting must yield that folder itself.
                         dialog.setDirectory(QString::fromStdString(Dir / "chosen"));
                         // accept is protected in QFileDialog but public in QDialog, hence the
                         // cast; the call is virtual and still runs the file dialog's own version.
                         static_cast<QDialog&>(dialog).accept();
                     });
    EXPECT_EQ(title, QStringLiteral("出力先フォルダを選択"));
    EXPECT_EQ(edit->Text().toStdString(), Dir / "chosen");
}

}  // namespace
}  // namespace corvanel::test
