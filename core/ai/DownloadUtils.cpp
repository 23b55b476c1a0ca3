/*
 * Downloads one address into a file with libcurl's multi interface, driven on the calling thread.
 * DownloadFile puts an easy handle into a multi handle and points the header and body callbacks at
 * one Transfer. RunTransfer polls until the transfer ends, checking cancellation, a response
 * time-out and a stall limit. The header callback tracks each header block, skips interim and
 * followed redirect responses, and on the final one either throws for a non-2xx status or opens
 * the destination. The body callback appends to that file and reports progress. Exceptions raised
 * inside callbacks are parked in the Transfer and rethrown by the driver; on success the file is
 * synced and closed.
 */
#include "core/ai/DownloadUtils.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/ai/HttpClient.h"
#include "core/common/Errors.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"

namespace qen {

namespace {

using SteadyClock = std::chrono::steady_clock;

// call_once makes concurrent first downloads initialise libcurl a single time per process.
void GlobalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// What the libcurl callbacks learn and do during one transfer. The callbacks
// run on the thread that drives the transfer, so nothing here is shared.
struct Transfer {
    // Needed by EndOfHeaderBlock to ask libcurl for the content length.
    CURL* Easy = nullptr;
    // Point at DownloadFile's own arguments, which outlive the transfer.
    const std::string* Path = nullptr;
    const DownloadUtils::ProgressCallback* Callback = nullptr;
    // Left true, matching CURLOPT_FOLLOWLOCATION: a 3xx with a Location header is then not the
    // final response.
    bool FollowRedirects = true;

    // The header block being read.
    int BlockStatus = 0;
    std::string BlockReason;
    bool BlockHasLocation = false;

    bool HeadersDone = false;  // the final response's headers are in
    int Status = 0;
    std::string Reason;
    // Empty when the server gives no length; progress then reports no total.
    std::optional<std::int64_t> Total;
    // Invalid until the final response's headers open it.
    FileDescriptor File;
    std::int64_t Done = 0;
    // Start of the stall clock, reset by the final headers and by every body chunk.
    SteadyClock::time_point LastData;

    std::exception_ptr Failure;  // raised inside a callback, rethrown by the driver
};

// "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; "HTTP/2 404" gives 404 and an empty reason.
// A line without a space or a number leaves the block as it was.
void ParseStatusLine(std::string_view line, Transfer& t) {
    // "HTTP/1.1 404 Not Found" or "HTTP/2 404"
    const auto firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos)
        return;
    std::string_view rest = line.substr(firstSpace + 1);
    int code = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    if (ec != std::errc())
        return;
    t.BlockStatus = code;
    std::string_view reason(end, static_cast<std::size_t>(rest.data() + rest.size() - end));
    while (!reason.empty() && reason.front() == ' ')
        reason.remove_prefix(1);
    t.BlockReason = std::string(reason);
    // Each response block begins with a status line, so a Location seen in an earlier block must
    // not carry over.
    t.BlockHasLocation = false;
}

// 404 with no reason gives "404 Not Found"; an unlisted 599 gives just "599".
std::string StatusText(int code, const std::string& reason) {
    std::string phrase =
        reason.empty() ? std::string(DownloadUtils::StandardReasonPhrase(code)) : reason;
    return phrase.empty() ? std::to_string(code) : std::to_string(code) + " " + phrase;
}

void OpenDestination(Transfer& t) {
    // The destination is ours alone: never written through a link.
    t.File.Reset(
        ::open(t.Path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    // fchmod sets 0644 whatever the umask, and also on a file that existed with another mode.
    if (!t.File.IsValid() || ::fchmod(t.File.Get(), 0644) != 0)
        throw IOException("Cannot create '" + *t.Path + "': " + std::strerror(errno));
}

// A header block ended: decide whether it is the final response.
void EndOfHeaderBlock(Transfer& t) {
    const int code = t.BlockStatus;
    if (code >= 100 && code < 200)
        return;  // an interim response
    // libcurl requests the Location itself, so this block is not final; a 3xx without Location
    // falls through and throws below.
    if (code >= 300 && code < 400 && t.BlockHasLocation && t.FollowRedirects)
        return;  // followed
    t.Status = code;
    t.Reason = t.BlockReason;
    t.HeadersDone = true;
    // The stall limit takes over from the request time-out here.
    t.LastData = SteadyClock::now();
    // Thrown before the destination is opened, so an error response never creates or truncates the
    // file.
    if (code < 200 || code > 299)
        throw HttpRequestException(StatusText(code, t.Reason), code);
    curl_off_t length = -1;
    // libcurl reports -1 when the length is unknown, which leaves Total empty.
    if (curl_easy_getinfo(t.Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
        t.Total = static_cast<std::int64_t>(length);
    OpenDestination(t);
}

// libcurl passes one header line per call, with its line ending; a blank line ends a block.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    try {
        std::string_view line(data, bytes);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            ParseStatusLine(line, t);
        } else if (line.empty()) {
            EndOfHeaderBlock(t);
        } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
            t.BlockHasLocation = true;
        }
        return bytes;
    } catch (...) {
        t.Failure = std::current_exception();
        return 0;  // a short count makes libcurl abort the transfer
    }
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    try {
        // Only a final 2xx response opens the file, so data before it is an error.
        if (!t.File.IsValid())
            throw IOException("Body data came before the response headers.");
        if (!WriteFull(t.File.Get(), data, bytes))
            throw IOException("Cannot write '" + *t.Path + "': " + std::strerror(errno));
        t.Done += static_cast<std::int64_t>(bytes);
        t.LastData = SteadyClock::now();
        // Callback points at a std::function that may be empty.
        if (*t.Callback)
            (*t.Callback)(t.Done, t.Total);
        return bytes;
    } catch (...) {
        t.Failure = std::current_exception();
        // Makes libcurl stop the transfer with a write error; the parked exception is rethrown
        // instead.
        return CURL_WRITEFUNC_ERROR;
    }
}

// A limit as whole seconds, without decimals ("90").
std::string WholeSeconds(std::chrono::milliseconds limit) {
    // 1,500 ms rounds to "2", 90,000 ms gives "90".
    return std::to_string(std::llround(std::chrono::duration<double>(limit).count()));
}

std::string StallText(std::string_view label, std::chrono::milliseconds limit) {
    return "The " + std::string(label) + " download stalled (no data received for " +
           WholeSeconds(limit) + " seconds).";
}

// The transfer's options: the allowed protocols, also on redirects, and
// the handlers that write the body into the transfer's file.
void SetUpTransfer(CURL* e, Transfer& t, const HttpClientOptions& options,
                   const std::string& address, char* errorText) {
    // Redirects get the same list, so an https download cannot be sent to plain http unless plain
    // http is allowed.
    const char* protocols = options.AllowPlainHttp ? "http,https" : "https";
    curl_easy_setopt(e, CURLOPT_URL, address.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.MaxRedirects);
    // Stops libcurl from using signals, which multithreaded programs need.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(DownloadUtils::kChunkBytes));
    curl_easy_setopt(e, CURLOPT_USERAGENT, "qen-cli");
    // errorText must outlive the transfer; it is a local array in DownloadFile, which drives it to
    // the end.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
}

// Drives the transfer until it ends, and gives its result. A response that
// does not begin within the request time-out, or data that stalls for
// longer than the stall limit once it began, throws TimeoutException.
CURLcode RunTransfer(CURLM* multi, Transfer& t, const HttpClientOptions& options,
                     std::string_view label, std::stop_token token) {
    // The request time-out counts from here until the final headers arrive.
    const auto start = SteadyClock::now();
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        // Checked before the multi result, so a callback's own exception wins over the abort it
        // caused.
        if (t.Failure)
            std::rethrow_exception(t.Failure);
        if (mc != CURLM_OK)
            throw HttpRequestException(curl_multi_strerror(mc));
        if (token.stop_requested())
            throw OperationCanceled();
        // No transfer left: read its completion message for the result code.
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE)
                    result = msg->data.result;
            break;
        }
        const auto now = SteadyClock::now();
        SteadyClock::time_point deadline;
        if (!t.HeadersDone) {
            deadline = start + options.RequestTimeout;
            if (now >= deadline)
                throw TimeoutException("The " + std::string(label) +
                                       " request timed out (no response within " +
                                       WholeSeconds(options.RequestTimeout) + " seconds).");
        } else {
            deadline = t.LastData + options.StallLimit;
            if (now >= deadline)
                throw TimeoutException(StallText(label, options.StallLimit));
        }
        // The wait is capped at one second and at least 1 ms: with 30 s to the deadline the loop
        // wakes each second to recheck the clocks; with 0.4 ms left it waits 1 ms.
        const auto wait =
            std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                       std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
        // curl_multi_wakeup from the stop callback ends this wait early.
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    return result;
}

}  // namespace

// Unlisted codes give an empty view, and StatusText then shows the number alone.
std::string_view DownloadUtils::StandardReasonPhrase(int statusCode) {
    switch (statusCode) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request-URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return {};
    }
}

std::future<void> DownloadUtils::DownloadFileAsync(std::shared_ptr<const HttpClient> client,
                                                   std::string address, std::string path,
                                                   std::string label, ProgressCallback callback,
                                                   std::stop_token token) {
    // Everything is captured by value, and the shared client stays alive until the transfer ends;
    // exceptions surface from the future's get().
    return std::async(std::launch::async, [client = std::move(client), address = std::move(address),
                                           path = std::move(path), label = std::move(label),
                                           callback = std::move(callback), token] {
        DownloadFile(*client, address, path, label, callback, token);
    });
}

void DownloadUtils::DownloadFile(const HttpClient& client, const std::string& address,
                                 const std::string& path, std::string_view label,
                                 const ProgressCallback& callback, std::stop_token token) {
    // Before any easy or multi handle is made.
    GlobalInitOnce();
    // A stop requested before the start ends here, before any connection is made.
    if (token.stop_requested())
        throw OperationCanceled();
    const HttpClientOptions& options = client.Options();

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi)
        throw HttpRequestException("The HTTP transfer could not be set up.");

    Transfer t;
    t.Easy = easy.get();
    t.Path = &path;
    t.Callback = &callback;
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    SetUpTransfer(e, t, options, address, errorText);
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
        throw HttpRequestException("The HTTP transfer could not be set up.");
    // Declared after easy and multi, so it is destroyed first and the easy handle leaves the multi
    // before either is cleaned up.
    struct Detach {
        CURLM* Multi;
        CURL* Easy;
        ~Detach() { curl_multi_remove_handle(Multi, Easy); }
    } detach{multi.get(), e};

    // A cancellation wakes the poll at once.
    std::stop_callback wake(token, [m = multi.get()] { curl_multi_wakeup(m); });

    const CURLcode result = RunTransfer(multi.get(), t, options, label, token);
    // Checked again in case a callback failed during the final perform.
    if (t.Failure)
        std::rethrow_exception(t.Failure);
    if (result != CURLE_OK)
        throw HttpRequestException(errorText[0] ? std::string(errorText)
                                                : std::string(curl_easy_strerror(result)));
    // For example, a connection closed before any complete header block.
    if (!t.HeadersDone || !t.File.IsValid())
        throw HttpRequestException("The server sent no response.");

    // A final report even without body bytes: an empty 200 reports 0 and, if given, a total of 0.
    if (callback)
        callback(t.Done, t.Total);
    // On disk before anyone renames it into place.
    if (::fsync(t.File.Get()) != 0 && errno != EINVAL)
        throw IOException("Cannot write '" + path + "': " + std::strerror(errno));
    // Release keeps the destructor from closing again; close itself can report a write error.
    if (::close(t.File.Release()) != 0)
        throw IOException("Cannot write '" + path + "': " + std::strerror(errno));
}

}  // namespace qen
