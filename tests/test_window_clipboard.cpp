// Clipboard watching: file lists copied while the box is ticked are
// converted, the clipboard is only read, and a clipboard that cannot be read
// is reported while watching goes on.
#include <gtest/gtest.h>

#include <filesystem>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QTest>

#include "app/window/ClipboardMonitor.h"
#include "app/window/FormMain.h"
#include "tests/support/TempDir.h"
#include "tests/window/WindowTesting.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;

const TSyntheticSpec Source{.SourceBytes = 6000, .BlockBytes = 1000};

// The formats and bytes on the clipboard, to see that nothing changed them.
std::vector<std::pair<QString, QByteArray>> ClipboardContents() {
    std::vector<std::pair<QString, QByteArray>> contents;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data == nullptr) return contents;
    for (const QString& format : data->formats()) contents.emplace_back(format, data->data(format));
    return contents;
}

class ClipboardTest : public testing::Test {
protected:
    void SetUp() override {
        QGuiApplication::clipboard()->clear();
        Form.Decoders = &Table;
        Form.ShowError = [this](const QString& text) { Errors << text; };
        Form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
    }
    void TearDown() override {
        EXPECT_TRUE(WaitForJobsToEnd());
        QGuiApplication::clipboard()->clear();
    }

    QCheckBox* Box() { return Form.findChild<QCheckBox*>(QStringLiteral("CheckBox_Clip")); }
    void ClickBox() { QTest::mouseClick(Box(), Qt::LeftButton, {}, QPoint(8, Box()->height() / 2)); }
    // The clipboard takes the data; returns what it then holds.
    std::vector<std::pair<QString, QByteArray>> Copy(QMimeData* data) {
        QGuiApplication::clipboard()->setMimeData(data);
        return ClipboardContents();
    }
    void ExpectConverted(const std::vector<std::string>& sources) {
        ASSERT_TRUE(WaitForJobsToEnd());
        for (const std::string& source : sources) ExpectPatternWav(source + ".wav", Source);
    }

    TTempDir Dir;
    std::vector<TDecoderRow> Table = SyntheticTable(Source);
    TForm_Main Form;
    TStatusLog Status{Form};
    QStringList Errors;
};

TEST_F(ClipboardTest, FilesCopiedWhileWatchingAreConvertedInEitherForm) {
    ClickBox();
    ASSERT_TRUE(Box()->isChecked());
    const auto listed = MakeSources(Dir.Path(), {"a.syn", "b.syn"});
    const auto copied = MakeSources(Dir.Path(), {"c.syn"});
    for (const auto& [sources, data] :
         {std::pair{listed, UriListData(listed)}, std::pair{copied, CopiedFilesData(copied)}}) {
        const auto before = Copy(data);
        ExpectConverted(sources);
        EXPECT_EQ(ClipboardContents(), before) << "the clipboard was changed";
    }
    EXPECT_EQ(Status.Texts().count(QStringLiteral("待機中")), 2) << Status.Texts().join(u'|').toStdString();
    EXPECT_TRUE(Errors.isEmpty());
}

TEST_F(ClipboardTest, TickingTheBoxConvertsWhatIsAlreadyOnTheClipboard) {
    const auto sources = MakeSources(Dir.Path(), {"early.syn"});
    const auto before = Copy(UriListData(sources));
    ClickBox();
    // The job starts within the click: it runs until its count is shown.
    EXPECT_TRUE(TDecodeThread::RunningJobs() > 0 || !Status.Texts().isEmpty());
    ExpectConverted(sources);
    EXPECT_EQ(ClipboardContents(), before);
}

TEST_F(ClipboardTest, CopyingAgainConvertsAgainAndReplacesTheOutput) {
    const auto sources = MakeSources(Dir.Path(), {"again.syn"});
    ClickBox();
    Copy(UriListData(sources));
    ExpectConverted(sources);
    WriteFileBytes(sources[0] + ".wav", {'s', 't', 'a', 'l', 'e'});
    Copy(UriListData(sources));
    ExpectConverted(sources);
}

TEST_F(ClipboardTest, NothingIsConvertedWhenNotWatchingOrWithoutFiles) {
    const auto sources = MakeSources(Dir.Path(), {"off.syn"});
    // Not ticked yet.
    Copy(UriListData(sources));
    // Ticked, with text on the clipboard (a list would have started a job).
    QGuiApplication::clipboard()->setText(QString::fromStdString(sources[0]));
    ClickBox();
    // Unticked again: watching ends.
    ClickBox();
    ASSERT_FALSE(Box()->isChecked());
    Copy(UriListData(sources));
    // Offscreen, a change of the clipboard is reported within the call that
    // made it, so any job would have counted its names by now.
    ASSERT_TRUE(WaitForJobsToEnd());
    EXPECT_TRUE(Status.Texts().isEmpty()) << Status.Texts().join(u'|').toStdString();
    EXPECT_FALSE(fs::exists(sources[0] + ".wav"));
    EXPECT_TRUE(Errors.isEmpty());
}

TEST_F(ClipboardTest, AClipboardThatCannotBeReadIsReportedAndWatchingGoesOn) {
    ClickBox();
    // An empty clipboard is no failure.
    EXPECT_TRUE(Errors.isEmpty());
    // A list announced without its bytes, as an owner that does not answer
    // leaves it.
    auto* silent = new QMimeData;
    silent->setData(QStringLiteral("text/uri-list"), QByteArray());
    Copy(silent);
    EXPECT_EQ(Errors, QStringList{QStringLiteral("Cannot open clipboard.")});
    EXPECT_TRUE(Box()->isChecked());
    const auto sources = MakeSources(Dir.Path(), {"later.syn"});
    Copy(UriListData(sources));
    ExpectConverted(sources);
}

// What a reader found becomes the same list the drop and Qt paths give.
TEST(ClipboardSelectionTest, ReadBytesBecomeTheList) {
    const TFileList absent = FileListOfSelection({});
    EXPECT_EQ(absent.State, TFileList::flAbsent);
    const TFileList unanswered = FileListOfSelection({.Selection = {}, .Announced = true, .Bytes = {}});
    EXPECT_EQ(unanswered.State, TFileList::flUnreadable);
    const TFileList present = FileListOfSelection({.Selection = {}, .Announced = true, .Bytes = "file:///a%20b.flac\r\n#x\r\n"});
    EXPECT_EQ(present.State, TFileList::flPresent);
    EXPECT_EQ(present.Names, std::vector<std::string>{"/a b.flac"});
}

// A selection delivered again is not taken again; a new copy is, even of the
// same files. Identities decide where both sides have one, contents else.
TEST(ClipboardSelectionTest, RepeatsAreTheSameSelectionNotTheSameFiles) {
    const TFileList a{TFileList::flPresent, {"/a.flac"}};
    const TFileList b{TFileList::flPresent, {"/b.flac"}};
    const TFileList unreadable{TFileList::flUnreadable, {}};
    using O = std::optional<std::uint64_t>;
    struct Step {
        O Selection;
        TFileList List;
        bool Repeats;
    };
    const std::vector<std::pair<const char*, std::vector<Step>>> cases{
        {"identified", {{O(1), a, false}, {O(1), a, true}, {O(2), a, false}, {O(3), b, false}, {O(3), b, true}}},
        {"by content",
         {{{}, a, false}, {{}, a, true}, {{}, b, false}, {{}, a, false}, {{}, unreadable, false}, {{}, unreadable, true}}},
        {"mixed", {{O(1), a, false}, {{}, a, true}, {{}, b, false}}},
    };
    for (const auto& [name, steps] : cases) {
        TSelectionMemory memory;
        for (std::size_t i = 0; i < steps.size(); ++i)
            EXPECT_EQ(memory.Repeats(steps[i].Selection, steps[i].List), steps[i].Repeats) << name << " step " << i;
        memory.Forget();
        EXPECT_FALSE(memory.Repeats(steps.back().Selection, steps.back().List)) << name << ": forgotten";
    }
}

// Where the compositor sends the clipboard to the focused window only, the
// old selection delivered again at the return of the focus is not converted
// again, and the check box says that watching needs the focus.
TEST_F(ClipboardTest, FocusOnlyWatchingDoesNotConvertARedeliveryAgain) {
    EXPECT_TRUE(Box()->toolTip().isEmpty()) << "offscreen, watching is not bound to the focus";
    TClipboardMonitor monitor(TClipboardSource::csQtFocusOnly, nullptr);
    EXPECT_FALSE(monitor.WatchesInBackground());
    QList<TFileList> taken;
    QObject::connect(&monitor, &TClipboardMonitor::Change, [&](const TFileList& list) { taken << list; });
    const auto sources = MakeSources(Dir.Path(), {"focus.syn"});
    Copy(UriListData(sources));
    monitor.SetEnabled(true);
    // The focus returning: the same list again.
    Copy(UriListData(sources));
    Copy(UriListData(sources));
    ASSERT_EQ(taken.size(), 1);
    EXPECT_EQ(taken[0].Names, sources);
    // Something else was copied in between: the list is new again.
    QGuiApplication::clipboard()->setText(QStringLiteral("text"));
    Copy(UriListData(sources));
    EXPECT_EQ(taken.size(), 2);
}

}  // namespace
}  // namespace corvanel::test
