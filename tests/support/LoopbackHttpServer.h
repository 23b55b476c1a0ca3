#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (a free port) for the download tests.
// It serves fixed responses by path, can hold a response after its headers
// or send the body slowly, and records the paths asked for. Each connection
// gets one response and is then closed. Everything stops when the server is
// destroyed: holds end at once, threads are joined.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/FileDescriptor.h"

namespace qen::test {

struct HttpResponseSpec {
    int Status = 200;
    std::string Reason = "OK";  // empty: a status line without a reason phrase
    std::string Body;
    bool SendContentLength = true;  // false: the body ends when the connection closes
    std::vector<std::pair<std::string, std::string>> Headers;
    // After the headers (and after HoldAfterBytes of the body), wait this
    // long before going on; the server's end cuts the wait short.
    std::chrono::milliseconds Hold{0};
    std::size_t HoldAfterBytes = 0;
    // Body sent in pieces of ChunkBytes with a pause between them (0: at once).
    std::size_t ChunkBytes = 0;
    std::chrono::milliseconds ChunkPause{0};
    // Wait this long before sending anything at all.
    std::chrono::milliseconds HoldBeforeHeaders{0};

    static HttpResponseSpec WithBody(std::string body) {
        HttpResponseSpec r;
        r.Body = std::move(body);
        return r;
    }
    static HttpResponseSpec WithStatus(int status, std::string reason) {
        HttpResponseSpec r;
        r.Status = status;
        r.Reason = std::move(reason);
        return r;
    }
    HttpResponseSpec&& WithoutLength() && {
        SendContentLength = false;
        return std::move(*this);
    }
    HttpResponseSpec&& WithHeader(std::string name, std::string value) && {
        Headers.emplace_back(std::move(name), std::move(value));
        return std::move(*this);
    }
    HttpResponseSpec&& HeldFor(std::chrono::milliseconds hold, std::size_t afterBytes = 0) && {
        Hold = hold;
        HoldAfterBytes = afterBytes;
        return std::move(*this);
    }
    HttpResponseSpec&& InPieces(std::size_t bytes, std::chrono::milliseconds pause) && {
        ChunkBytes = bytes;
        ChunkPause = pause;
        return std::move(*this);
    }
    HttpResponseSpec&& HeadersAfter(std::chrono::milliseconds hold) && {
        HoldBeforeHeaders = hold;
        return std::move(*this);
    }
};

class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Paths without a response get "404 Not Found".
    void Serve(const std::string& path, HttpResponseSpec response);
    // "http://127.0.0.1:<port><path>"
    std::string Url(const std::string& path) const;
    int RequestCount(const std::string& path) const;
    int TotalRequests() const;
    // Waits until `count` requests for `path` have arrived (and are being
    // answered or held); false when they have not within `limit`.
    bool WaitForRequests(const std::string& path, int count,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

private:
    void AcceptLoop();
    void Handle(int fd);
    // False when the server is stopping.
    bool Pause(std::chrono::milliseconds duration);

    FileDescriptor ListenFd;
    int Port = 0;
    std::atomic<bool> Stopping{false};
    mutable std::mutex Lock;
    std::condition_variable Wake;                       // with Lock: the end of holds and pauses
    mutable std::condition_variable Arrived;            // with Lock: a request counted
    std::map<std::string, HttpResponseSpec> Responses;  // guarded by Lock
    std::map<std::string, int> Counts;                  // guarded by Lock
    std::vector<std::thread> Connections;               // guarded by Lock
    std::thread Acceptor;
};

}  // namespace qen::test
