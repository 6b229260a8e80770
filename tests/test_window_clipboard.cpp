// Clipboard watching: file lists copied while the box is ticked are
// converted, the clipboard is only read, and a clipboard that cannot be read
// is reported while watching goes on.
#include <gtest/gtest.h>

#include <filesystem>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QTest>

#include "app/FormMain.h"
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

}  // namespace
}  // namespace corvanel::test
