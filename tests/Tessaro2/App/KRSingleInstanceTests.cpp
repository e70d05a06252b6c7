#include "AppTestSupport.h"
#include "KRSingleInstance.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QLocalSocket>

#include <vector>

// What another launch sends is read as any JSON from outside: a message nested past the
// reader's limit (a hundred kilobytes of brackets) is answered and dropped, and the next
// launch is still heard, its strings taken and anything else left out.
TEST(KRSingleInstance, AMessageFromAnotherLaunchIsReadWithinTheReadersLimits)
{
    AppTest::ensureApplication();
    KRSingleInstance instance;
    ASSERT_TRUE(instance.listen());
    std::vector<QStringList> received;
    QObject::connect(
        &instance, &KRSingleInstance::filesReceived, [&](const QStringList& files) { received.push_back(files); });
    auto send = [](const QByteArray& message) {
        QLocalSocket socket;
        socket.connectToServer(KRSingleInstance::serverName());
        EXPECT_TRUE(AppTest::pumpUntil([&] { return socket.state() == QLocalSocket::ConnectedState; }));
        socket.write(message);
        QByteArray answer;
        EXPECT_TRUE(AppTest::pumpUntil([&] {
            answer += socket.readAll();
            return answer.endsWith('\n');
        }));
        return answer;
    };

    EXPECT_EQ("ok\n", send(QByteArray(50000, '[') + QByteArray(50000, ']') + "\n"));
    EXPECT_EQ("ok\n",
        send(R"(["/tmp/a.wav", 3, ["x"], "/tmp/b.mid"])"
             "\n"));
    ASSERT_TRUE(AppTest::pumpUntil([&] { return !received.empty(); }));
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(received[0], (QStringList { "/tmp/a.wav", "/tmp/b.mid" }));
}
