/*
 * Computes SHA-256 through an OpenSSL EVP digest context. The constructor allocates and
 * initializes it, Update may be called any number of times, and Finish writes the 32-byte digest.
 * A failing OpenSSL call becomes std::runtime_error.
 */
#include "core/common/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qen {

struct Sha256::Context {
    EVP_MD_CTX* Value = nullptr;
    // EVP_MD_CTX_free accepts null, so a context whose allocation failed is destroyed without
    // harm.
    ~Context() { EVP_MD_CTX_free(Value); }
};

// State already exists when the constructor throws, so its destructor frees any allocated context.
Sha256::Sha256() : State(std::make_unique<Context>()) {
    State->Value = EVP_MD_CTX_new();
    if (!State->Value || EVP_DigestInit_ex(State->Value, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 could not be started.");
}

// Defaulted here, where Context is complete, as std::unique_ptr requires.
Sha256::~Sha256() = default;

void Sha256::Update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(State->Value, bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 update failed.");
}

Sha256::Digest Sha256::Finish() {
    Digest digest{};
    unsigned int length = 0;
    // A length other than 32 is treated as failure too.
    if (EVP_DigestFinal_ex(State->Value, digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256 could not be finished.");
    return digest;
}

Sha256::Digest Sha256::Of(std::span<const std::uint8_t> bytes) {
    Sha256 sha;
    sha.Update(bytes);
    return sha.Finish();
}

std::string Sha256::ToHex(const Digest& digest, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (std::uint8_t b : digest) {
        // High nibble first: the byte 0x3A becomes "3a".
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace qen
