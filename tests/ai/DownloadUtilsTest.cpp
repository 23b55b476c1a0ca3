/*
 * Tests DownloadUtils::DownloadFile against a LoopbackHttpServer on this machine. It covers
 * streaming a body with progress, failing statuses, redirects, refusing plain http and other
 * schemes, stall and header time-outs, cancellation and network errors. Each test gets a fresh
 * scratch folder and server from the fixture, and most downloads go through Client(), which allows
 * plain http and sets a one-second stall limit. Failures are told apart by exception type
 * (HttpRequestException, TimeoutException, OperationCanceled) and by their exact text.
 */
#include "core/ai/DownloadUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/ai/HttpClient.h"
#include "core/common/Errors.h"
#include "media/MediaTestSupport.h"
#include "support/LoopbackHttpServer.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

using namespace std::chrono_literals;
using test::HttpResponseSpec;
using test::LoopbackHttpServer;

// Collects each (bytes done, total) pair the download reports. The callback holds a pointer to
// this object, so the object must outlive the download it is passed to. Lock guards Items against
// a callback run from another thread.
struct Reports {
    std::mutex Lock;
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> Items;
    DownloadUtils::ProgressCallback Callback() {
        return [this](std::int64_t done, std::optional<std::int64_t> total) {
            std::lock_guard lock(Lock);
            Items.emplace_back(done, total);
        };
    }
};

class DownloadUtilsTest : public ::testing::Test {
protected:
    // Plain http must be allowed because the loopback server serves no https. The one-second stall
    // limit keeps the stall test short and is the "1 seconds" in its expected text.
    HttpClient Client() const {
        HttpClientOptions options;
        options.AllowPlainHttp = true;
        options.StallLimit = 1s;
        return HttpClient(options);
    }
    std::string Target() const { return Scratch / "file.bin"; }

    test::ScratchFolder Scratch;
    LoopbackHttpServer Server;
};

// Makes binary bytes that depend on position, NULs included, so a truncated, reordered or
// text-mangled body fails the comparison. For example, i = 1 gives 131, i = 2 gives 262, whose low
// byte is 6, and i = 256 gives 33536 ^ 1, whose low byte is 1.
std::string ByteText(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131) ^ (i >> 8));
    return s;
}

TEST_F(DownloadUtilsTest, StreamsTheBodyIntoTheFileWithProgress) {
    const std::string body = ByteText(300000);
    Server.Serve("/a", HttpResponseSpec::WithBody(body));
    // /b sends no Content-Length, so its reports must carry no total, while /a's reports carry
    // 300000.
    Server.Serve("/b", HttpResponseSpec::WithBody(body).WithoutLength());
    for (const char* path : {"/a", "/b"}) {
        SCOPED_TRACE(path);
        Reports reports;
        DownloadUtils::DownloadFile(Client(), Server.Url(path), Target(), "test",
                                    reports.Callback(), {});
        EXPECT_EQ(test::ReadFile(Target()), body);
        // 300000 bytes in pieces of at most 81920 take four pieces (3 × 81920 = 245760, leaving
        // 54240). Four piece reports and the last one make five.
        ASSERT_GE(reports.Items.size(), 5u)
            << "one report per piece of at most 81,920 bytes, and a last one";
        const std::optional<std::int64_t> total =
            std::string(path) == "/a" ? std::optional<std::int64_t>(300000) : std::nullopt;
        std::int64_t previous = 0;
        for (const auto& [done, reportedTotal] : reports.Items) {
            EXPECT_EQ(reportedTotal, total);
            EXPECT_GE(done, previous);
            EXPECT_LE(done - previous, 81920);
            previous = done;
        }
        EXPECT_EQ(reports.Items.back().first, 300000);
    }
}

TEST_F(DownloadUtilsTest, FailedStatusesCarryCodeAndReasonPhrase) {
    struct Case {
        int Status;
        std::string Reason;
        std::string Expected;
    };
    // An empty reason is filled with the standard phrase where one exists. 599 has none and shows
    // only the code, and 304 counts as a failure like the error statuses.
    const Case cases[] = {
        {404, "Not Found", "404 Not Found"},
        {404, "", "404 Not Found"},  // a status line without a phrase, as in HTTP/2
        {503, "Busy Right Now", "503 Busy Right Now"},
        {599, "", "599"},
        {304, "", "304 Not Modified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Expected);
        Server.Serve("/s", [&] {
            auto r = HttpResponseSpec::WithStatus(c.Status, c.Reason);
            r.Body = "error page";
            return r;
        }());
        try {
            DownloadUtils::DownloadFile(Client(), Server.Url("/s"), Target(), "test", {}, {});
            FAIL() << "no error";
        } catch (const HttpRequestException& e) {
            EXPECT_EQ(std::string(e.what()), c.Expected);
            EXPECT_EQ(e.StatusCode, c.Status);
        }
    }
}

TEST_F(DownloadUtilsTest, FollowsRedirects) {
    Server.Serve("/old", HttpResponseSpec::WithStatus(302, "Found").WithHeader("Location", "/new"));
    Server.Serve("/new", HttpResponseSpec::WithBody("moved here"));
    DownloadUtils::DownloadFile(Client(), Server.Url("/old"), Target(), "test", {}, {});
    EXPECT_EQ(test::ReadFile(Target()), "moved here");
}

TEST_F(DownloadUtilsTest, SpeaksOnlyHttpsUnlessTold) {
    Server.Serve("/a", HttpResponseSpec::WithBody("plain"));
    const HttpClient httpsOnly{HttpClientOptions{}};
    EXPECT_THROW(DownloadUtils::DownloadFile(httpsOnly, Server.Url("/a"), Target(), "test", {}, {}),
                 HttpRequestException);
    // Zero requests shows that the https-only client refuses the url before connecting.
    EXPECT_EQ(Server.TotalRequests(), 0);

    // Nor is a redirect to plain http followed from https... here from an
    // allowed server to a scheme the client refuses.
    Server.Serve(
        "/to-ftp",
        HttpResponseSpec::WithStatus(301, "Moved").WithHeader("Location", "ftp://127.0.0.1/x"));
    EXPECT_THROW(
        DownloadUtils::DownloadFile(Client(), Server.Url("/to-ftp"), Target(), "test", {}, {}),
        HttpRequestException);
}

TEST_F(DownloadUtilsTest, AStallFailsWithTheStallTextAndSlowProgressDoesNot) {
    // Headers, 1,000 bytes, then silence.
    Server.Serve("/stall", HttpResponseSpec::WithBody(ByteText(5000)).HeldFor(20s, 1000));
    const auto start = std::chrono::steady_clock::now();
    try {
        DownloadUtils::DownloadFile(Client(), Server.Url("/stall"), Target(), "AI model", {}, {});
        FAIL() << "no error";
    } catch (const TimeoutException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The AI model download stalled (no data received for 1 seconds).");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // 2.4 seconds in all, but never more than 0.3 seconds without data.
    Server.Serve("/slow", HttpResponseSpec::WithBody(ByteText(8000)).InPieces(1000, 300ms));
    DownloadUtils::DownloadFile(Client(), Server.Url("/slow"), Target(), "AI model", {}, {});
    EXPECT_EQ(test::ReadFile(Target()), ByteText(8000));
}

TEST_F(DownloadUtilsTest, WaitingForHeadersHasItsOwnLimit) {
    // Headers after 1.5 s: longer than the stall limit, which applies only to
    // the body, shorter than the request time-out.
    Server.Serve("/late", HttpResponseSpec::WithBody("late").HeadersAfter(1500ms));
    HttpClientOptions options;
    options.AllowPlainHttp = true;
    options.RequestTimeout = 20s;
    options.StallLimit = 500ms;
    DownloadUtils::DownloadFile(HttpClient(options), Server.Url("/late"), Target(), "x", {}, {});
    EXPECT_EQ(test::ReadFile(Target()), "late");

    // Now the headers' 1.5 s exceeds the 500 ms request time-out, and the text gives that limit as
    // 1 seconds.
    options.RequestTimeout = 500ms;
    options.StallLimit = 20s;
    try {
        DownloadUtils::DownloadFile(HttpClient(options), Server.Url("/late"), Target(), "x", {},
                                    {});
        FAIL() << "no error";
    } catch (const TimeoutException& e) {
        EXPECT_EQ(std::string(e.what()), "The x request timed out (no response within 1 seconds).");
    }
}

TEST_F(DownloadUtilsTest, CancellationEndsAWaitingDownloadAtOnce) {
    Server.Serve("/hold", HttpResponseSpec::WithBody(ByteText(100)).HeldFor(20s));
    HttpClientOptions options;
    options.AllowPlainHttp = true;
    std::stop_source source;
    std::atomic<std::int64_t> stoppedAt{0};
    // The stop comes once the server holds the request: the download waits.
    std::jthread canceller([&] {
        EXPECT_TRUE(Server.WaitForRequests("/hold", 1));
        // The time is kept as a tick count in an atomic because this thread writes it while the
        // main thread reads it after the throw. It is stored before request_stop, so it is set by
        // then.
        stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        source.request_stop();
    });
    EXPECT_THROW(DownloadUtils::DownloadFile(HttpClient(options), Server.Url("/hold"), Target(),
                                             "x", {}, source.get_token()),
                 OperationCanceled);
    // Well before the 20 s hold would have ended it.
    const std::chrono::steady_clock::time_point stopped{
        std::chrono::steady_clock::duration(stoppedAt.load())};
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
}

TEST_F(DownloadUtilsTest, NetworkErrorsAreRequestErrors) {
    // A port nobody listens on: the server's own port once it is gone.
    std::string address;
    {
        LoopbackHttpServer gone;
        // Leaving the block destroys the server, so nothing listens on the port in address any
        // more. The failed connection must surface as HttpRequestException rather than any other
        // type.
        address = gone.Url("/x");
    }
    EXPECT_THROW(DownloadUtils::DownloadFile(Client(), address, Target(), "x", {}, {}),
                 HttpRequestException);
}

}  // namespace
}  // namespace qen
