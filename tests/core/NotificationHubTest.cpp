#include "core/NotificationHub.h"
#include "support/TestSupport.h"

#include <QThread>

#include <gtest/gtest.h>

#include <thread>

using namespace tolvane;

TEST(NotificationHub, DeliversOnTheMainThreadWhoeverPosts)
{
    struct Received {
        QString name;
        QVariantMap info;
        QThread* thread;
    };
    std::vector<Received> received;
    QObject context;
    QObject::connect(&NotificationHub::shared(), &NotificationHub::posted, &context,
                     [&](const QString& name, const QVariantMap& info) {
                         received.push_back({name, info, QThread::currentThread()});
                     });

    NotificationHub::shared().post(Notifications::recordingStateChanged, {{QStringLiteral("state"), QStringLiteral("idle")}});
    ASSERT_EQ(received.size(), 1u); // synchronous on the main thread

    std::thread worker([] { NotificationHub::shared().post(Notifications::historyDidUpdate); });
    worker.join();
    ASSERT_TRUE(test::waitUntil([&] { return received.size() == 2; }));

    EXPECT_EQ(received[0].name, QStringLiteral("recordingStateChanged"));
    EXPECT_EQ(received[0].info.value(QStringLiteral("state")).toString(), QStringLiteral("idle"));
    EXPECT_EQ(received[1].name, QStringLiteral("TolvaneHistoryDidUpdate"));
    for (const auto& r : received)
        EXPECT_EQ(r.thread, QCoreApplication::instance()->thread());
}
