#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace qen::test {

namespace {

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of a SIGPIPE that would end the test process. Any error or zero-byte
// write returns false with the rest unsent.
bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
    ListenFd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!ListenFd.IsValid())
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back so that Url names
    // the real one.
    address.sin_port = 0;
    if (::bind(ListenFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(ListenFd.Get(), 16) != 0)
        throw std::runtime_error("bind or listen failed");
    socklen_t length = sizeof address;
    ::getsockname(ListenFd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    Port = ntohs(address.sin_port);
    // Started last, once the socket listens and Port is set. The thread captures `this`, so the
    // destructor must join it before any member goes.
    Acceptor = std::thread([this] { AcceptLoop(); });
}

// Stopping is set under Lock so that a Pause between its predicate check and its wait cannot miss
// the notify. The acceptor is joined first so that Connections stops growing; the list is then
// swapped out under Lock and joined without it, because Handle takes Lock.
LoopbackHttpServer::~LoopbackHttpServer() {
    {
        std::lock_guard lock(Lock);
        Stopping = true;
    }
    Wake.notify_all();
    Acceptor.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(Lock);
        connections.swap(Connections);
    }
    for (auto& t : connections)
        t.join();
    ListenFd.Reset();
}

void LoopbackHttpServer::Serve(const std::string& path, HttpResponseSpec response) {
    std::lock_guard lock(Lock);
    Responses[path] = std::move(response);
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port) + path;
}

int LoopbackHttpServer::RequestCount(const std::string& path) const {
    std::lock_guard lock(Lock);
    const auto it = Counts.find(path);
    return it == Counts.end() ? 0 : it->second;
}

// Handle increments the count and notifies under Lock, so a count already reached before this call
// returns true at once.
bool LoopbackHttpServer::WaitForRequests(const std::string& path, int count,
                                         std::chrono::milliseconds limit) const {
    std::unique_lock lock(Lock);
    return Arrived.wait_for(lock, limit, [&] {
        const auto it = Counts.find(path);
        return it != Counts.end() && it->second >= count;
    });
}

int LoopbackHttpServer::TotalRequests() const {
    std::lock_guard lock(Lock);
    int total = 0;
    for (const auto& [path, count] : Counts)
        total += count;
    return total;
}

// A 500 ms hold returns true after 500 ms, unless the destructor's notify ends it sooner with
// false.
bool LoopbackHttpServer::Pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(Lock);
    Wake.wait_for(lock, duration, [this] { return Stopping.load(); });
    return !Stopping;
}

void LoopbackHttpServer::AcceptLoop() {
    while (!Stopping) {
        pollfd p{ListenFd.Get(), POLLIN, 0};
        // The 50 ms poll timeout lets the loop see Stopping within about 50 ms.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        FileDescriptor connection(::accept4(ListenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.IsValid())
            continue;
        std::lock_guard lock(Lock);
        // The connection thread's function object owns the descriptor, so the descriptor closes
        // with that object once Handle has returned.
        Connections.emplace_back(
            [this, connection = std::move(connection)] { Handle(connection.Get()); });
    }
}

void LoopbackHttpServer::Handle(int fd) {
    std::string request;
    char buffer[4096];
    // Read the request head, for at most 5 seconds.
    for (int waited = 0; request.find("\r\n\r\n") == std::string::npos; waited += 50) {
        if (Stopping || waited > 5000 || request.size() > 65536)
            return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving substr(4, 2) = "/a". A query string
    // stays part of the path.
    const auto firstSpace = request.find(' ');
    const auto secondSpace = request.find(' ', firstSpace + 1);
    const std::string path = request.substr(firstSpace + 1, secondSpace - firstSpace - 1);

    HttpResponseSpec response;
    {
        std::lock_guard lock(Lock);
        // The request is counted before any hold, so waiters see requests that are still held. The
        // response is copied under Lock, so a later Serve does not change one being sent.
        ++Counts[path];
        Arrived.notify_all();
        const auto it = Responses.find(path);
        if (it != Responses.end())
            response = it->second;
        else
            response = HttpResponseSpec::WithStatus(404, "Not Found");
    }

    // A false from Pause means the server is stopping, and the connection ends without any
    // response.
    if (response.HoldBeforeHeaders.count() > 0 && !Pause(response.HoldBeforeHeaders))
        return;
    std::string head = "HTTP/1.1 " + std::to_string(response.Status);
    if (!response.Reason.empty())
        head += " " + response.Reason;
    head += "\r\nConnection: close\r\n";
    if (response.SendContentLength)
        head += "Content-Length: " + std::to_string(response.Body.size()) + "\r\n";
    for (const auto& [name, value] : response.Headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!SendAll(fd, head.data(), head.size()))
        return;

    const std::string& body = response.Body;
    // With a 10-byte body and HoldAfterBytes 4, 4 bytes go out, then the hold, then the other 6.
    // With 0, the hold comes right after the headers.
    std::size_t sent = std::min(response.HoldAfterBytes, body.size());
    if (!SendAll(fd, body.data(), sent))
        return;
    if (response.Hold.count() > 0 && !Pause(response.Hold))
        return;
    // ChunkBytes 0 sends the rest in one piece. With 6 bytes left and pieces of 4, the server
    // sends 4, pauses, then sends 2. No pause follows the last piece.
    const std::size_t chunk = response.ChunkBytes > 0 ? response.ChunkBytes : body.size();
    while (sent < body.size()) {
        const std::size_t n = std::min(chunk, body.size() - sent);
        if (!SendAll(fd, body.data() + sent, n))
            return;
        sent += n;
        if (sent < body.size() && response.ChunkPause.count() > 0 && !Pause(response.ChunkPause))
            return;
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace qen::test
