#pragma once
// SHA-256 digests (OpenSSL's libcrypto) of bytes, as 64 hexadecimal
// digits. Files: FileHashUtils.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace qen {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(std::span<const std::uint8_t> bytes);
    Digest Finish();

    static Digest Of(std::span<const std::uint8_t> bytes);

    static std::string ToHex(const Digest& digest, bool upperCase);

private:
    struct Context;
    std::unique_ptr<Context> State;
};

}  // namespace qen
