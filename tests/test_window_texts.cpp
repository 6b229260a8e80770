// Qt's own texts in the window (the folder field's context menu, the folder
// picker's buttons) speak Japanese, as the window's own texts do.
#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/window/DirectoryEdit.h"
#include "app/window/FormMain.h"
#include "tests/window/WindowTesting.h"

namespace corvanel::test {
namespace {

// What each menu entry says, without its separators and the shortcut after
// a tab.
QStringList ActionTexts(const QMenu& menu) {
    QStringList texts;
    for (const QAction* action : menu.actions())
        if (!action->isSeparator()) texts << action->text().section(u'\t', 0, 0);
    return texts;
}

class QtTextsTest : public testing::Test {
protected:
    // One install for the program: Qt keeps translators until it ends.
    static void SetUpTestSuite() { Installed = InstallQtTranslations(); }
    void SetUp() override { ASSERT_TRUE(Installed) << "Qt's Japanese translations (qt6-translations-l10n) are needed"; }

    static inline bool Installed = false;
    TDirectoryEdit Edit;
};

TEST_F(QtTextsTest, TheFieldsContextMenuIsJapanese) {
    const std::unique_ptr<QMenu> menu(Edit.Edit()->createStandardContextMenu());
    const QStringList texts = ActionTexts(*menu);
    for (const QString& japanese : {QStringLiteral("元に戻す(&U)"), QStringLiteral("切り取り(&T)"),
                                    QStringLiteral("コピー(&C)"), QStringLiteral("貼り付け(&P)"),
                                    QStringLiteral("すべてを選択")})
        EXPECT_TRUE(texts.contains(japanese)) << japanese.toStdString() << " not in " << texts.join(u'|').toStdString();
    for (const QString& english : {QStringLiteral("&Copy"), QStringLiteral("&Paste"), QStringLiteral("Select All")})
        EXPECT_FALSE(texts.contains(english)) << english.toStdString();
}

TEST_F(QtTextsTest, TheFolderPickersButtonsAreJapanese) {
    QStringList buttons;
    Edit.show();
    AnswerFileDialog([&] { QTest::mouseClick(Edit.Button(), Qt::LeftButton); },
                     [&](QFileDialog& dialog) {
                         for (const QAbstractButton* button : dialog.findChild<QDialogButtonBox*>()->buttons())
                             buttons << button->text();
                         dialog.reject();
                     });
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("キャンセル"), QStringLiteral("選択(&C)")})) << buttons.join(u'|').toStdString();
}

}  // namespace
}  // namespace corvanel::test
