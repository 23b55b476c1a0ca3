#include "core/common/Sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/common/Errors.h"
#include "core/platform/FileDescriptor.h"

namespace qen {

struct Sha256::Context {
    EVP_MD_CTX* Value = nullptr;
    ~Context() { EVP_MD_CTX_free(Value); }
};

Sha256::Sha256() : State(std::make_unique<Context>()) {
    State->Value = EVP_MD_CTX_new();
    if (!State->Value || EVP_DigestInit_ex(State->Value, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 could not be started.");
}

Sha256::~Sha256() = default;

void Sha256::Update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(State->Value, bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 update failed.");
}

Sha256::Digest Sha256::Finish() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(State->Value, digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256 could not be finished.");
    return digest;
}

Sha256::Digest Sha256::Of(std::span<const std::uint8_t> bytes) {
    Sha256 sha;
    sha.Update(bytes);
    return sha.Finish();
}

Sha256::Digest Sha256::OfFile(const std::string& path, std::stop_token token) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsValid())
        throw IOException("Cannot read '" + path + "': " + std::strerror(errno));
    Sha256 sha;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        if (token.stop_requested()) throw OperationCanceled();
        const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IOException("Cannot read '" + path + "': " + std::strerror(errno));
        }
        if (n == 0) break;
        sha.Update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
    return sha.Finish();
}

std::string Sha256::ToHex(const Digest& digest, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (std::uint8_t b : digest) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace qen
