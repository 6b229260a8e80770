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

#include "app/FailureNotice.h"
#include "app/FormMain.h"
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

}  // namespace
}  // namespace corvanel::test
