#pragma once
// One streamed HTTP GET into a file.
//
// The request completes its first step when the response headers are in
// (the client's request time-out covers only that wait); a status outside
// 200..299 fails with HttpRequestException "<code> <reason phrase>". The body
// is then written to the file in pieces of up to 81,920 bytes as they come;
// a wait of more than the client's stall limit for the next piece fails with
// TimeoutException "The <label> download stalled (no data received for <n>
// seconds).". No retry, no resume, no length check (callers check digests).
// On failure the partly written file stays; callers remove their files.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qen {

class HttpClient;

class DownloadUtils {
public:
    static constexpr std::size_t kChunkBytes = 81920;

    // (bytes done, bytes total as announced by the server, if it did).
    using ProgressCallback = std::function<void(std::int64_t, std::optional<std::int64_t>)>;

    // Runs DownloadFile on a thread of its own.
    static std::future<void> DownloadFileAsync(std::shared_ptr<const HttpClient> client,
                                               std::string address, std::string path,
                                               std::string label, ProgressCallback callback,
                                               std::stop_token token);

    // The same on the caller's thread. Cancellation through the token throws
    // OperationCanceled; network failures throw HttpRequestException with
    // libcurl's description.
    static void DownloadFile(const HttpClient& client, const std::string& address,
                             const std::string& path, std::string_view label,
                             const ProgressCallback& callback, std::stop_token token);

    // The standard reason phrase of a status code ("Not Found"), for status
    // lines that carry none (HTTP/2). Empty for an unknown code.
    static std::string_view StandardReasonPhrase(int statusCode);
};

}  // namespace qen
