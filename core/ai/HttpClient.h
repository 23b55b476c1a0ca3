#pragma once
// The HTTP client that the AI downloads share: its limits and the protocols
// it speaks. Transfers run through libcurl (DownloadUtils); one client serves
// any number of concurrent transfers, since it holds only immutable options.

#include <chrono>

namespace qen {

struct HttpClientOptions {
    // From the start of a request until its response headers are in. A body
    // that keeps arriving is never cut by it.
    std::chrono::milliseconds RequestTimeout{std::chrono::seconds(900)};
    // Longest wait for the next piece of a body.
    std::chrono::milliseconds StallLimit{std::chrono::seconds(90)};
    // https only (also for redirects); plain http only when this is set.
    bool AllowPlainHttp = false;
    // Redirects are followed, at most this many.
    long MaxRedirects = 50;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    const HttpClientOptions& Options() const { return Values; }

private:
    const HttpClientOptions Values;
};

}  // namespace qen
