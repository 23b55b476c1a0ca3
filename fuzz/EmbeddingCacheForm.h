#pragma once
// The records of a cache file as the stores wrote it, by path: the order of
// records is that of a hash map, so two files of the same records compare
// through this. Aborts on a file the writer could not have written. Also the
// round trip both store harnesses check.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace qen {
class Logger;
}

namespace qen::fuzz {

// `recordLength(bytes, at)`: the length of the record body starting at
// `at` (everything after its path).
template <typename RecordLength>
std::map<std::string, std::string> CacheRecords(const std::string& path, std::size_t magicLength,
                                                RecordLength recordLength) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < magicLength)
        std::abort();
    std::map<std::string, std::string> records;
    std::size_t at = magicLength;
    while (at < bytes.size()) {
        std::uint64_t length = 0;
        for (int shift = 0;; shift += 7) {
            if (at >= bytes.size() || shift > 28)
                std::abort();
            const auto byte = static_cast<std::uint8_t>(bytes[at++]);
            length |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0)
                break;
        }
        if (length > bytes.size() - at)
            std::abort();
        std::string recordPath = bytes.substr(at, length);
        at += length;
        const std::size_t body = recordLength(bytes, at);
        if (body > bytes.size() - at)
            std::abort();
        // A written file holds each path once.
        if (!records.emplace(std::move(recordPath), bytes.substr(at, body)).second)
            std::abort();
        at += body;
    }
    return records;
}

// A file that loads must save and load again with the same records: the
// first save writes one record per loaded one, and a second load and save
// write the same records. `touch(store)` runs after each load, for a store
// that saves only when something was put.
template <typename Store, typename RecordLength, typename Touch>
void CheckStoreRoundTrip(const std::string& path, Logger& log, std::size_t magicLength,
                         RecordLength recordLength, Touch touch) {
    const auto first = Store::Load(path, &log);
    touch(*first);
    const std::size_t count = first->Count();
    first->Save();
    const auto written = CacheRecords(path, magicLength, recordLength);
    if (written.size() != count)
        std::abort();
    const auto second = Store::Load(path, &log);
    if (second->Count() != count)
        std::abort();
    touch(*second);
    second->Save();
    if (CacheRecords(path, magicLength, recordLength) != written)
        std::abort();
}

template <typename T>
T ValueAt(const std::string& bytes, std::size_t at) {
    T value{};
    if (at + sizeof value > bytes.size())
        std::abort();
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

}  // namespace qen::fuzz
