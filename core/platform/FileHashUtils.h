#pragma once
// Digests of whole files, read in blocks from the file system.

#include <stop_token>
#include <string>

#include "core/common/Sha256.h"

namespace qen {

class FileHashUtils {
public:
    // The SHA-256 digest of the file's bytes. Throws IOException when it
    // cannot be read, OperationCanceled when the token stops it.
    static Sha256::Digest Sha256OfFile(const std::string& path, std::stop_token token = {});
};

}  // namespace qen
