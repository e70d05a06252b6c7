/*
 * Tests the launch message check against a loopback FakeServer, whose status and JSON body each
 * test sets. SetUp points the endpoint default at that server and swaps the alert hook for one
 * that records each alert in shown. launch() wraps the real web fetcher so it can tell when the
 * completion has run, then pumps the main loop until it has. Each test then checks the recorded
 * alerts, the stored msgid default, the opened links and the server's request count.
 */
#include "AppTestSupport.h"
#include "KRLaunchMessage.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "UserInterfaceHooks.h"

#include "LoopbackServer.h"
#include <gtest/gtest.h>

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A loopback web server answering the launch message's path as the test says.
class FakeServer {
public:
    FakeServer()
    {
        // The handler holds the mutex for the whole request, but wait() releases it while hung, so
        // answer(), hang() and release() can still run; the count rises only after the response is
        // filled in, so a held request counts only once it is released.
        m_server.Get("/message.json", [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_hang)
                m_released.wait(lock, [this] { return !m_hang; });
            response.status = m_status;
            response.set_content(m_body, "application/json");
            ++m_requests;
        });
        m_port = TestSupport::listenOnAnyPort(m_server, "127.0.0.1", m_thread);
    }
    ~FakeServer()
    {
        // A handler still blocked in wait() would keep the server thread busy, so it is released
        // before stop() and join().
        release();
        m_server.stop();
        if (m_thread.joinable())
            m_thread.join();
    }
    // The new answer holds for every later request until it is changed again, so a loop can change
    // it between launches.
    void answer(int status, std::string body)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = status;
        m_body = std::move(body);
    }
    void hang()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hang = true;
    }
    // The flag is cleared under the lock before notifying, so a woken handler's predicate sees
    // false; notify_all wakes every held request, not just one.
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hang = false;
        }
        m_released.notify_all();
    }
    int requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/message.json"; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_released;
    int m_status = 200;
    std::string m_body;
    bool m_hang = false;
    int m_requests = 0;
};

// One alert as the hook received it; answer is the callback the test calls with a button index, 0
// for cancel and 1 for the first of others.
struct Shown {
    std::string title, message, cancel;
    std::vector<std::string> others;
    UserInterfaceHooks::ButtonAnswer answer;
};

class KRLaunchMessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppTest::ensureApplication();
        // The hook captures this, so TearDown puts back default hooks before the fixture goes
        // away.
        UserInterfaceHooks::installed().alertRequested
            = [this](const std::string& title, const std::string& message, const std::string& cancel,
                  const std::vector<std::string>& others, UserInterfaceHooks::ButtonAnswer answer) {
                  shown.push_back({ title, message, cancel, others, std::move(answer) });
              };
        // Each test starts with an endpoint that reaches this fixture's server.
        UserDefaults::standard().setString(KRLaunchMessage::kEndpointDefault, server.url());
    }
    void TearDown() override { UserInterfaceHooks::installed() = UserInterfaceHooks {}; }

    // Runs one launch's check to its end: the fetch answered (or failed) on the main queue.
    void launch(double timeout = 5.0)
    {
        bool done = false;
        const auto fetcher = KRLaunchMessage::webFetcher(timeout);
        KRLaunchMessage::check(
            [&](const std::string& endpoint, std::function<void(std::optional<std::string>)> finish) {
                // finish is copied in because the inner callback runs after the outer lambda has
                // returned; done is set only after finish, so the pump ends once check has dealt
                // with the body.
                fetcher(endpoint, [&, finish](std::optional<std::string> body) {
                    finish(std::move(body));
                    done = true;
                });
            },
            [this](const std::string& url) { opened.push_back(url); });
        // ASSERT stops the test if the pump gives up before the fetch finishes.
        ASSERT_TRUE(AppTest::pumpUntil([&] { return done; }));
    }
    std::string storedId() { return UserDefaults::standard().stringForKey(KRLaunchMessage::kUpdateMessageIdDefault); }

    FakeServer server;
    std::vector<Shown> shown;
    std::vector<std::string> opened;
};

// The section sits beside a sibling key, so the check must pick its own section:
// message(R"("status": "On")") gives {"Other": 1, "Tessaro2": {"status": "On"}}.
std::string message(const std::string& fields) { return R"({"Other": 1, "Tessaro2": {)" + fields + "}}"; }

} // namespace

// Answers that show nothing and store nothing.
TEST_F(KRLaunchMessageTest, ShowsNothingForAnswersThatAreNotAMessageToShow)
{
    // Each case differs from a showable message in one way: status off or missing, a non-string
    // msgid or title, a bad or non-string url, a section or body that is not an object, broken or
    // empty JSON, or an error status.
    const std::pair<int, std::string> answers[] = {
        { 200, message(R"("status": "Off", "msgid": "a", "title": "T", "message": "M", "btntitle": "B")") },
        { 200, message(R"("msgid": "a", "title": "T", "message": "M", "btntitle": "B")") },
        { 200, message(R"("status": "On", "msgid": 7, "title": "T", "message": "M", "btntitle": "B")") },
        { 200, message(R"("status": "On", "msgid": "a", "title": ["T"], "message": "M", "btntitle": "B")") },
        { 200, message(R"("status": "On", "msgid": "a", "title": "T", "url": "file:///etc/passwd")") },
        { 200, message(R"("status": "On", "msgid": "a", "title": "T", "url": 12)") },
        { 200, R"({"Tessaro2": "On"})" },
        { 200, R"("a fragment")" },
        { 200, "{not json" },
        { 200, "" },
        { 500, message(R"("status": "On", "msgid": "a", "title": "T", "message": "M", "btntitle": "B")") },
        { 404, "" },
    };
    for (const auto& [status, body] : answers) {
        SCOPED_TRACE(body);
        server.answer(status, body);
        launch();
        EXPECT_TRUE(shown.empty());
        EXPECT_EQ("", storedId());
    }
    // Twelve answers, twelve requests: no launch was skipped because an earlier one failed.
    EXPECT_EQ(int(std::size(answers)), server.requests());
}

// Without a link: one button, shown at every launch, never remembered.
TEST_F(KRLaunchMessageTest, MessageWithoutALinkIsShownAtEveryLaunch)
{
    // The url key missing, null or empty must all count as no link.
    for (const char* url : { "", R"(, "url": null)", R"(, "url": "")" }) {
        SCOPED_TRACE(url);
        shown.clear();
        server.answer(200,
            message(std::string(R"("status": "On", "msgid": "m1", "title": "News", "message": "Hello",)"
                                R"( "btntitle": "Fine")")
                + url));
        launch();
        launch();
        ASSERT_EQ(2u, shown.size());
        EXPECT_EQ("News", shown[0].title);
        EXPECT_EQ("Hello", shown[0].message);
        EXPECT_EQ("Fine", shown[0].cancel);
        EXPECT_TRUE(shown[0].others.empty());
        EXPECT_EQ("", storedId());
    }
}

// With a link: remembered as it is shown (before the answer), shown once; Cancel
// opens nothing, the second button opens the link.
TEST_F(KRLaunchMessageTest, MessageWithALinkIsShownOnceAndOnlyItsButtonOpensTheLink)
{
    server.answer(200,
        message(R"("status": "On", "msgid": "m2", "title": "T", "message": "M", "btntitle": "Read",)"
                R"( "url": "https://example.org/news")"));
    launch();
    ASSERT_EQ(1u, shown.size());
    // The id is stored when the alert is shown, before any button is pressed.
    EXPECT_EQ("m2", storedId());
    ASSERT_EQ(1u, shown[0].others.size());
    EXPECT_EQ("Read", shown[0].others[0]);
    shown[0].answer(0);
    EXPECT_TRUE(opened.empty());
    shown[0].answer(1);
    EXPECT_EQ(std::vector<std::string> { "https://example.org/news" }, opened);

    // The same msgid is already stored, so the second launch shows nothing and the count stays at
    // one.
    launch();
    EXPECT_EQ(1u, shown.size());
}

// A server that never answers: launch does not wait, and the fetch gives up.
TEST_F(KRLaunchMessageTest, ServerThatNeverAnswersHoldsNothingUp)
{
    server.answer(200, message(R"("status": "On", "msgid": "m3", "title": "T", "message": "M", "btntitle": "B")"));
    server.hang();
    bool done = false;
    // The short timeout lets the fetch give up while the server is still hanging.
    const auto fetcher = KRLaunchMessage::webFetcher(0.5);
    KRLaunchMessage::check(
        [&](const std::string& endpoint, std::function<void(std::optional<std::string>)> finish) {
            fetcher(endpoint, [&, finish](std::optional<std::string> body) {
                finish(std::move(body));
                done = true;
            });
        },
        {});
    // check() returned while the server still holds the request.
    EXPECT_FALSE(done);
    // done turns true only after the timeout; a failed fetch shows and stores nothing.
    ASSERT_TRUE(AppTest::pumpUntil([&] { return done; }));
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ("", storedId());
    server.release();
}

TEST_F(KRLaunchMessageTest, NoEndpointMakesNoRequest)
{
    // Without an endpoint, check never calls the fetcher.
    UserDefaults::standard().removeObject(KRLaunchMessage::kEndpointDefault);
    bool asked = false;
    KRLaunchMessage::check(
        [&](const std::string&, std::function<void(std::optional<std::string>)>) { asked = true; }, {});
    EXPECT_FALSE(asked);
    // launch() still finishes here, so the fetcher reports failure for a non-HTTP endpoint without
    // sending a request.
    UserDefaults::standard().setString(KRLaunchMessage::kEndpointDefault, "ftp://127.0.0.1/message.json");
    launch();
    EXPECT_EQ(0, server.requests());
}
