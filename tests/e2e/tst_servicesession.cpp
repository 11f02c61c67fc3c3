// The desktop app's session with the real service: the envelope checks of the router, "auth",
// "status" and "logout" across two connections, the refusal of an unknown server, and the
// usage statistics that an "auth" sends when the user consented, as the gateway counts them.

#include "servicebed.h"

class TestServiceSession : public QObject
{
    Q_OBJECT

private:
    ServiceBed bed;

    QJsonArray statistics()
    {
        return bed.gateway.control("GET", "/statistics").value("statistics").toArray();
    }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(bed.startGateway(&why), qPrintable(why));
        QVERIFY2(bed.startService(&why), qPrintable(why));
    }
    void cleanup() { QVERIFY2(bed.serviceRunning(), qPrintable(bed.service->output())); }

    void envelopeFaultsAreAnsweredAndTheConnectionStaysUsable_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("errorType");
        QTest::addColumn<QString>("message");
        const QString limit = QStringLiteral("1048576");
        QTest::newRow("empty text") << ""
                                    << "parseError"
                                    << "";
        QTest::newRow("not JSON") << "{type"
                                  << "parseError"
                                  << "";
        QTest::newRow("array") << "[]"
                               << "formatError"
                               << "Message must be a JSON object";
        QTest::newRow("no type") << R"({"payload":{}})"
                                 << "missingField"
                                 << "Missing required field: type";
        QTest::newRow("type a number") << R"({"type":7,"payload":{}})"
                                       << "invalidType"
                                       << "Field 'type' must be a string";
        QTest::newRow("type empty") << R"({"type":"","payload":{}})"
                                    << "invalidType"
                                    << "Field 'type' cannot be empty";
        QTest::newRow("no payload") << R"({"type":"status"})"
                                    << "missingField"
                                    << "Missing required field: payload";
        QTest::newRow("payload null") << R"({"type":"status","payload":null})"
                                      << "invalidPayload"
                                      << "Field 'payload' must be an object";
        QTest::newRow("payload array") << R"({"type":"status","payload":[]})"
                                       << "invalidPayload"
                                       << "Field 'payload' must be an object";
        QTest::newRow("type invalid") << R"({"type":"invalid","payload":{}})"
                                      << "unknownType"
                                      << "Unknown message type: invalid";
        QTest::newRow("type in another case") << R"({"type":"Status","payload":{}})"
                                              << "unknownType"
                                              << "Unknown message type: Status";
        // A status request padded to one unit above the limit.
        const QString head = QStringLiteral(R"({"type":"status","payload":{"pad":")");
        const QString tail = QStringLiteral(R"("}})");
        const QString tooLarge = head + QString(1048577 - head.size() - tail.size(), 'x') + tail;
        QTest::newRow("1048577 characters")
            << tooLarge << "messageTooLarge"
            << QStringLiteral("Message size 1048577 exceeds maximum allowed size of %1 bytes")
                   .arg(limit);
    }
    void envelopeFaultsAreAnsweredAndTheConnectionStaysUsable()
    {
        QFETCH(QString, text);
        QFETCH(QString, errorType);
        QFETCH(QString, message);
        auto client = bed.connect();
        QVERIFY(client);
        client->setCursor(client->messages.size());
        client->sendText(text);
        const QString errorText = client->nextText("error");
        QVERIFY2(!errorText.isEmpty(), qPrintable(client->messages.join('\n').left(500)));
        const QJsonObject error = QJsonDocument::fromJson(errorText.toUtf8()).object();
        QCOMPARE(error.value("payload").toObject().value("errorType").toString(), errorType);
        if (!message.isEmpty())
            QCOMPARE(error.value("payload").toObject().value("message").toString(), message);
        QVERIFY2(client->quietUntilStatus(), "one error frame only");
        // Still usable: a status request is answered.
        const QJsonObject status = client->request("status", {}, "statusResponse");
        QVERIFY(status.contains("status"));
        QCOMPARE(client->formatFaults(), QStringList());
    }

    void requestOfExactlyTheLimitIsServed()
    {
        auto client = bed.connect();
        QVERIFY(client);
        const QString head = QStringLiteral(R"({"type":"status","payload":{"pad":")");
        const QString tail = QStringLiteral(R"("}})");
        client->setCursor(client->messages.size());
        client->sendText(head + QString(1048576 - head.size() - tail.size(), 'x') + tail);
        QVERIFY(!client->next("statusResponse").isEmpty());
        QCOMPARE(client->indexOf("error"), -1);
    }

    void authStatusAndLogoutAcrossTwoConnections()
    {
        auto first = bed.connect();
        auto second = bed.connect();
        QVERIFY(first && second);
        QCOMPARE(second->request("status", {}, "statusResponse"),
            (QJsonObject { { "status", "NOT_AUTHENTICATED" } }));

        const QJsonObject web = bed.webSession("alice");
        const QJsonObject auth
            = first->request("auth", ServiceBed::authPayload(web), "authResponse");
        QCOMPARE(auth.value("status").toString(), QStringLiteral("AUTHENTICATED"));
        QCOMPARE(auth.value("username").toString(), QStringLiteral("alice"));
        QCOMPARE(auth.value("statisticsConsentGiven").toString(), QStringLiteral("unknown"));

        // The session belongs to the service: the second connection hears about it, but stays
        // logged out itself (its syncAll is only echoed).
        QCOMPARE(second->request("status", {}, "statusResponse"),
            (QJsonObject { { "status", "AUTHENTICATED" }, { "username", "alice" } }));
        const QJsonObject echo
            = second->request("syncAll", QJsonObject { { "id", 42 } }, "response");
        QCOMPARE(echo.value("status").toString(), QStringLiteral("success"));
        QCOMPARE(echo.value("originalType").toInt(), 3);
        QVERIFY(second->quietUntilStatus());

        // A second auth on the logged-in connection gets no reply.
        first->setCursor(first->messages.size());
        first->send("auth", ServiceBed::authPayload(web));
        QVERIFY(first->quietUntilStatus());

        QCOMPARE(first->request("logout", {}, "logoutResponse"),
            (QJsonObject { { "status", "LOGGEDOUT" } }));
        for (ServiceClient* client : { first.get(), second.get() }) {
            QCOMPARE(client->request("status", {}, "statusResponse"),
                (QJsonObject { { "status", "NOT_AUTHENTICATED" } }));
        }
        // Logged out again: syncAll is echoed, no sync starts.
        QCOMPARE(first->request("syncAll", {}, "response").value("originalType").toInt(), 3);
        QCOMPARE(first->indexOf("syncAllResponse"), -1);
        QCOMPARE(first->formatFaults(), QStringList());
        QCOMPARE(second->formatFaults(), QStringList());
    }

    void authNamingAnUnknownServerIsRefusedAndKeepsNothing()
    {
        auto client = bed.connect();
        QVERIFY(client);
        const QJsonObject web = bed.webSession("bob");
        const QJsonObject refused = client->request(
            "auth", ServiceBed::authPayload(web, "NO-SUCH-SERVER"), "authResponse");
        QCOMPARE(refused,
            (QJsonObject { { "status", "NOT_AUTHENTICATED" }, { "error", "Unknown server" } }));
        QCOMPARE(client->request("status", {}, "statusResponse"),
            (QJsonObject { { "status", "NOT_AUTHENTICATED" } }));
        // Still logged out, so a proper auth is served.
        const QJsonObject accepted
            = client->request("auth", ServiceBed::authPayload(web), "authResponse");
        QCOMPARE(accepted.value("status").toString(), QStringLiteral("AUTHENTICATED"));
        QCOMPARE(client->request("logout", {}, "logoutResponse").value("status").toString(),
            QStringLiteral("LOGGEDOUT"));
    }

    void authSendsStatisticsOnlyWithConsent()
    {
        // Without consent (never asked): nothing reaches the gateway.
        bed.gateway.control("POST", "/reset", QJsonObject {});
        const int before = statistics().size();
        {
            auto client = bed.authenticated("carol");
            QVERIFY(client);
            QVERIFY(client->quietUntilStatus());
            QCOMPARE(client->request("logout", {}, "logoutResponse").value("status").toString(),
                QStringLiteral("LOGGEDOUT"));
        }
        QCOMPARE(statistics().size(), before);

        // With consent: one record per auth, sent with the session of that auth, and the
        // "statisticsSent" event after the reply.
        QString why;
        QVERIFY2(bed.startService(&why, { { "app/collect_statistics", true } }), qPrintable(why));
        for (int round = 1; round <= 2; ++round) {
            auto client = bed.connect();
            QVERIFY(client);
            const QJsonObject web = bed.webSession("dave");
            const QJsonObject reply
                = client->request("auth", ServiceBed::authPayload(web), "authResponse");
            QCOMPARE(reply.value("statisticsConsentGiven").toString(), QStringLiteral("true"));
            const int replyAt = client->indexOf("authResponse");
            QVERIFY2(!client->next("statisticsSent").isEmpty(),
                qPrintable(bed.service->output().split('\n').filter("tatistic").join('\n')));
            client->setCursor(replyAt + 1);
            QCOMPARE(client->next("statisticsSent").value("payload").toObject(),
                (QJsonObject { { "status", "OK" } }));
            QVERIFY(client->indexOf("statisticsSent") > replyAt);
            QVERIFY(
                QTest::qWaitFor([&]() { return statistics().size() == before + round; }, 60000));
            const QJsonObject record = statistics().last().toObject();
            QCOMPARE(record.value("username").toString(), QStringLiteral("dave"));
            QVERIFY2(record.value("statisticsData").toString().contains("true"),
                qPrintable(record.value("statisticsData").toString()));
            QCOMPARE(client->request("logout", {}, "logoutResponse").value("status").toString(),
                QStringLiteral("LOGGEDOUT"));
            QCOMPARE(client->formatFaults(), QStringList());
        }
    }
};

QTEST_GUILESS_MAIN(TestServiceSession)
#include "tst_servicesession.moc"
