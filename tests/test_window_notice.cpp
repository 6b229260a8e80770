// Failures made known: a job whose files failed to convert sends one desktop
// notification naming them, over a session bus of the test's own, to a fake
// notification service that records what it receives.
#include <gtest/gtest.h>

#include <filesystem>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include "app/window/FailureNotice.h"
#include "app/window/FormMain.h"
#include "tests/support/TempDir.h"
#include "tests/window/WindowTesting.h"

namespace corvanel::test {
namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");

// Answers Notify as a notification server does and keeps its arguments.
class TFakeNotifications : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != Service || message.member() != QLatin1String("Notify")) return false;
        Calls << message.arguments();
        connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(Calls.size()))));
        return true;
    }
    QList<QVariantList> Calls;
};

class NoticeTest : public testing::Test {
protected:
    // One bus for the whole program: Qt keeps its session connection.
    static void SetUpTestSuite() {
        Bus = new QProcess;
        Bus->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                   QStringLiteral("--print-address=1")});
        ASSERT_TRUE(Bus->waitForStarted()) << "dbus-daemon is needed";
        ASSERT_TRUE(QTest::qWaitFor([] { return Bus->canReadLine(); }, 10000));
        const QByteArray address = Bus->readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    }
    static void TearDownTestSuite() {
        Bus->terminate();
        Bus->waitForFinished();
        delete Bus;
    }

    void SetUp() override {
        Server = QDBusConnection::connectToBus(QString::fromUtf8(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
                                               QStringLiteral("fake-notifications"));
        ASSERT_TRUE(Server.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &Fake));
        ASSERT_TRUE(Server.registerService(Service));
        Form.Decoders = &Table;
    }
    void TearDown() override {
        Server.unregisterService(Service);
        Server.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    }

    // Converts the names as one dropped list and waits for its notice, if any.
    void ConvertList(const std::vector<std::string>& names, qsizetype noticesAfter) {
        Form.ConvertDropList(names);
        ASSERT_TRUE(WaitForJobsToEnd());
        (void)QTest::qWaitFor([&] { return Fake.Calls.size() >= noticesAfter; }, 10000);
        // Time for a second notice of the job to arrive, which must not.
        QTest::qWait(200);
        ASSERT_EQ(Fake.Calls.size(), noticesAfter);
    }

    static inline QProcess* Bus = nullptr;
    TTempDir Dir;
    std::vector<TDecoderRow> Table = [] {
        std::vector<TDecoderRow> table = SyntheticTable({.SourceBytes = 4000});
        std::vector<TDecoderRow> failing = SyntheticTable({.FailOpen = true});
        failing[0].Extensions = {".bad"};
        table.push_back(std::move(failing[0]));
        return table;
    }();
    TForm_Main Form;
    QDBusConnection Server{QString()};
    TFakeNotifications Fake;
};

TEST_F(NoticeTest, OneNoticeNamesTheFilesThatFailedAndNothingElse) {
    auto sources = MakeSources(Dir.Path(), {"good.syn", "one.bad", "two.bad", "text.xyz"});
    std::filesystem::create_directory(Dir.Path() + "/folder.syn");
    sources.push_back(Dir.Path() + "/folder.syn");
    sources.push_back(Dir.Path() + "/missing.syn");
    ASSERT_NO_FATAL_FAILURE(ConvertList(sources, 1));

    const QVariantList& call = Fake.Calls[0];
    ASSERT_EQ(call.size(), 8);
    EXPECT_EQ(call[0].toString(), QStringLiteral("Corvanel"));
    EXPECT_EQ(call[3].toString(), QStringLiteral("変換できなかったファイル: 2 件"));
    const QStringList lines = call[4].toString().split(u'\n');
    ASSERT_EQ(lines.size(), 2) << call[4].toString().toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("one.bad: ")) && lines[0].size() > 9) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("two.bad: ")) && lines[1].size() > 9) << lines[1].toStdString();
    EXPECT_TRUE(std::filesystem::exists(Dir.Path() + "/good.syn.wav"));

    // A job without failures says nothing; the next one's notice is the
    // next message, so a notice from the quiet job would have come first.
    ASSERT_NO_FATAL_FAILURE(ConvertList(MakeSources(Dir.Path(), {"fine.syn"}), 1));
    ASSERT_NO_FATAL_FAILURE(ConvertList(MakeSources(Dir.Path(), {"three.bad"}), 2));
    EXPECT_EQ(Fake.Calls[1][3].toString(), QStringLiteral("変換できなかったファイル: 1 件"));
    EXPECT_TRUE(Fake.Calls[1][4].toString().startsWith(QStringLiteral("three.bad: ")));
}

TEST_F(NoticeTest, ALongListIsCountedWholeAndNamedInPart) {
    std::vector<std::string> names;
    for (int i = 1; i <= 25; ++i) names.push_back("f" + std::to_string(i) + ".bad");
    ASSERT_NO_FATAL_FAILURE(ConvertList(MakeSources(Dir.Path(), names), 1));
    EXPECT_EQ(Fake.Calls[0][3].toString(), QStringLiteral("変換できなかったファイル: 25 件"));
    const QStringList lines = Fake.Calls[0][4].toString().split(u'\n');
    ASSERT_EQ(lines.size(), 11) << Fake.Calls[0][4].toString().toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("f1.bad: "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[9].startsWith(QStringLiteral("f10.bad: "))) << lines[9].toStdString();
    EXPECT_EQ(lines[10], QStringLiteral("他 15 件"));
}

TEST_F(NoticeTest, WithoutAServiceNothingHappensAndNothingWaits) {
    Server.unregisterService(Service);
    QElapsedTimer timer;
    timer.start();
    SendFailureNotice({{"/x/a.flac", "The file ends early"}});
    EXPECT_LT(timer.elapsed(), 100);
    QTest::qWait(200);
    EXPECT_TRUE(Fake.Calls.isEmpty());
}

// Notification servers may read the body as markup: names are text.
TEST(NoticeTextTest, BodyLinesAreNamesAndReasonsAsText) {
    EXPECT_EQ(FailureBody({{"/m/<a&b>.ogg", "Bad \"data\""}, {"c.flac", "short"}}),
              QStringLiteral("&lt;a&amp;b&gt;.ogg: Bad &quot;data&quot;\nc.flac: short"));
    EXPECT_EQ(FailureSummary(12), QStringLiteral("変換できなかったファイル: 12 件"));
}

// The body names the first ten files; a longer list ends with the count of
// the files it does not name.
TEST(NoticeTextTest, TheBodyNamesTenFilesAndCountsTheRest) {
    const struct {
        std::size_t Failed;
        QString LastLine;
    } cases[] = {
        {10, QStringLiteral("f10.flac: reason 10")},
        {11, QStringLiteral("他 1 件")},
        {25, QStringLiteral("他 15 件")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Failed);
        std::vector<TFailedFile> files;
        for (std::size_t i = 1; i <= c.Failed; ++i)
            files.push_back({"/m/f" + std::to_string(i) + ".flac", "reason " + std::to_string(i)});
        const QStringList lines = FailureBody(files).split(u'\n');
        ASSERT_EQ(lines.size(), c.Failed == 10 ? 10 : 11);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(lines[i], QStringLiteral("f%1.flac: reason %1").arg(i + 1));
        EXPECT_EQ(lines.last(), c.LastLine);
    }
}

}  // namespace
}  // namespace corvanel::test
