#pragma once
// The binary record encoding of the catalogue file.
//
// Every record is an object: a member count byte (0xFF for an absent
// record), the byte length of each member as a variable-length integer,
// then the members in their fixed order. Readers skip members they do not
// know by those lengths and give members a record lacks their zero value,
// so catalogues written with fewer or more members stay readable. All
// numbers are little-endian.
//
// Catalogue files are outside input: every count and length is checked
// against the bytes that remain before anything is allocated, and the
// objects a record builds are counted against what its bytes can describe
// (see MemoryBudget), so a load needs memory in proportion to the file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/catalogue/DatabaseWrapper.h"
#include "core/catalogue/FileEntry.h"
#include "core/catalogue/MediaInfo.h"
#include "core/catalogue/PooledText.h"

namespace qen {

// A catalogue file, or a record inside one, that cannot be read.
class CatalogueFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RecordCodec {
public:
    // Append the record's encoding to `out`. False, with `out` as it was,
    // when the record cannot be encoded: a text that is not well-formed
    // UTF-8 (paths on Linux are raw bytes) or a member too large for the
    // format. A reader would refuse such bytes, so they are never written.
    static bool TryEncode(const FileEntry& entry, std::vector<std::uint8_t>& out);
    static bool TryEncode(const MediaInfo& info, std::vector<std::uint8_t>& out);
    static bool TryEncode(const DatabaseWrapper& database, std::vector<std::uint8_t>& out);

    // Decode one record from the start of `bytes`; bytes after its end are
    // not looked at. Nothing (a null pointer) when the record is absent.
    // Throws CatalogueFormatError on malformed input.
    static std::shared_ptr<FileEntry> DecodeFileEntry(std::span<const std::uint8_t> bytes);
    static std::optional<MediaInfo> DecodeMediaInfo(std::span<const std::uint8_t> bytes);
    static std::optional<DatabaseWrapper> DecodeDatabaseWrapper(
        std::span<const std::uint8_t> bytes);
};

namespace detail {

inline constexpr std::uint8_t kAbsentObject = 0xFF;
inline constexpr int kFileEntryMembers = 11;
inline constexpr int kMediaInfoMembers = 2;
inline constexpr int kStreamInfoMembers = 14;
inline constexpr int kDatabaseMembers = 3;
// Member lengths, counts and text sizes are int32 in the format.
inline constexpr std::uint64_t kMaxLength = 0x7FFF'FFFF;

// What a reader may build from a byte range: the fixed-size objects it
// makes (entries, streams, map items) may take up to `perByte` times the
// bytes read in memory. An honest record is never near that; a record of
// one-byte empty objects, each a whole object in memory, is refused at
// once instead of loading at a hundred times its size.
class MemoryBudget {
public:
    // `base` on top, for a budget that covers a whole file: a small file
    // may then hold a few objects of any size.
    MemoryBudget(std::uint64_t bytes, std::uint64_t perByte, std::uint64_t base = 0)
        : Left(bytes > kMaxLeft / perByte ? kMaxLeft : bytes * perByte + base) {}
    // Takes `count` objects of `each` bytes; throws CatalogueFormatError
    // when the budget cannot hold them.
    void Charge(std::uint64_t count, std::uint64_t each);

private:
    static constexpr std::uint64_t kMaxLeft = std::uint64_t{1} << 62;
    std::uint64_t Left;
};

// The memory a current-form record may build per byte, everything it
// makes counted: the entry with its shared control block, its streams,
// frames and hashes, and every text (the characters of a long one, the
// block of a pooled one). The writer's smallest entry record (nine
// members, all of them absent or empty) is 55 bytes, and a FileEntry takes
// about 400 in memory. Each entry record of the current form has a budget
// of its own, without a base: a damaged file of millions of tiny records
// fails at its first one instead of holding millions of entries while
// their duplicates wait to be dropped. Beyond its records a load holds the
// set of the entries (at most about 2 bytes per byte of the file) and the
// blocks it is reading (EntryStreamReader: at most 16 of 1 MiB).
inline constexpr std::uint64_t kRecordMemoryPerByte = 8;
// The base of a budget for a whole file (the older forms, a media record
// on its own).
inline constexpr std::uint64_t kFileMemoryBase = 1 << 20;

// What objects cost on the heap beyond their own size, for the budgets:
// a text longer than the string's inline room takes its characters and a
// terminator in a block of its own; a make_shared object carries a
// control block; a heap block has a header and is rounded up.
inline constexpr std::uint64_t kHeapBlockOverhead = 16;
inline constexpr std::uint64_t kSharedControlBytes = 16;
std::uint64_t TextHeapBytes(std::size_t length);
// A text read into a PooledText: its block (pooled or its own) and its
// characters.
std::uint64_t PooledTextBytes(std::size_t length);

// The value forms below the records, exposed for the tests of their bytes.
std::size_t LengthSize(std::int32_t value);
void AppendLength(std::vector<std::uint8_t>& out, std::int32_t value);
// False when the text is not well-formed UTF-8.
bool AppendText(std::vector<std::uint8_t>& out, const std::optional<std::string>& text);

// Reads values from a byte range; every read checks what is left first.
class RecordReader {
public:
    explicit RecordReader(std::span<const std::uint8_t> bytes, std::uint64_t budgetBase = 0)
        : Pos(bytes.data()),
          End(bytes.data() + bytes.size()),
          Budget(bytes.size(), kRecordMemoryPerByte, budgetBase) {}

    // Counts objects the reader builds against the record's budget.
    void Charge(std::uint64_t count, std::uint64_t each) { Budget.Charge(count, each); }

    std::uint64_t Remaining() const { return static_cast<std::uint64_t>(End - Pos); }

    std::uint8_t ReadByte();
    std::int32_t ReadInt32();
    std::int64_t ReadInt64();
    std::uint64_t ReadUInt64();
    float ReadFloat();
    double ReadDouble();
    bool ReadBool();
    std::int32_t ReadLength();
    std::optional<std::string> ReadText();
    // The same, for a text that many records repeat.
    PooledText ReadPooledText();
    // A collection's count word: nothing for -1 (absent); fails for a count
    // below -1 or one whose elements of `minElementSize` bytes each cannot
    // fit in what is left.
    std::optional<std::size_t> ReadCount(std::uint64_t minElementSize);
    const std::uint8_t* Take(std::uint64_t n);
    void Skip(std::int64_t n);

private:
    template <typename AsView, typename AsOwned>
    void ReadTextInto(AsView asView, AsOwned asOwned);
    void Need(std::uint64_t n) const;
    const std::uint8_t* Pos;
    const std::uint8_t* End;
    MemoryBudget Budget;
};

}  // namespace detail
}  // namespace qen
