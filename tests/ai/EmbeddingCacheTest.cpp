/*
 * Tests the two on-disk embedding caches through their Put, Save, Load and lookup calls. The union
 * store keeps timed frames per key, and the dense store keeps an array of slots per key. The Bytes
 * builder writes expected file images field by field. Layout tests compare whole files this way,
 * and damage tests feed crafted bytes to Load, which must come back empty and log the reason. Each
 * test works in the fixture's scratch folder and reads its log file back to check messages;
 * several delete the log first so a search sees only the current case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "ai/EmbedderTestSupport.h"
#include "core/ai/DenseEmbeddingStore.h"
#include "core/ai/UnionEmbeddingStore.h"
#include "core/runtime/Logger.h"
#include "support/ChildRun.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

// Builds expected cache file images in memory; each call appends to Data and returns the builder
// so calls chain.
struct Bytes {
    std::string Data;
    Bytes& Raw(std::string_view s) {
        Data += s;
        return *this;
    }
    template <typename T>
    Bytes& Put(T v) {
        // Appends the value's bytes as they sit in memory, so numbers come out in the host's byte
        // order and width.
        Data.append(reinterpret_cast<const char*>(&v), sizeof v);
        return *this;
    }
    Bytes& Str(std::string_view s) {
        // One length byte before the text; this matches a 7-bit varint length prefix only for
        // strings under 128 bytes, which every caller here keeps to.
        Data += static_cast<char>(s.size());
        return Raw(s);
    }
    Bytes& Emb(std::int8_t fill) {
        // A whole 384-byte embedding with every byte equal to fill, the embedding size used
        // throughout these tests.
        Data.append(384, static_cast<char>(fill));
        return *this;
    }
};

// Each test gets its own scratch folder; Path and DensePath are plain strings that a test may
// rebind before it builds stores.
class EmbeddingCacheTest : public ::testing::Test {
protected:
    test::ScratchFolder Folder;
    std::string LogPath = Folder / "log.txt";
    // The callback reads LogPath at each call; tests remove the log file and later messages start
    // a fresh one.
    Logger Log{[this] { return LogPath; }};
    std::string Path = Folder / "UnionEmbeddings.db";
    std::string DensePath = Folder / "DenseEmbeddings.db";
};

TEST_F(EmbeddingCacheTest, UnionLayoutIsByteExactAndRoundTrips) {
    UnionEmbeddingStore store(Path, &Log);
    // Two frames under one key (the path and the two numbers); the second Put adds a frame to the
    // same record, as the count of 2 in the expected bytes shows.
    store.Put("/v/a.mp4", 1000, 77, 12.5, QuantizedEmbedding(384, 5));
    store.Put("/v/a.mp4", 1000, 77, 0.0, QuantizedEmbedding(384, -3));
    store.Save();
    // Union layout: magic, path, the two 64-bit numbers, a 32-bit frame count, then per frame a
    // double time and 384 embedding bytes, with the 12.5 frame written first.
    const std::string expected = Bytes()
                                     .Raw("QENAI002")
                                     .Str("/v/a.mp4")
                                     .Put<std::int64_t>(1000)
                                     .Put<std::int64_t>(77)
                                     .Put<std::int32_t>(2)
                                     .Put(12.5)
                                     .Emb(5)
                                     .Put(0.0)
                                     .Emb(-3)
                                     .Data;
    EXPECT_EQ(test::ReadAll(Path), expected);
    // Load is a static factory; it returns the store filled from the file through a pointer.
    auto loaded = UnionEmbeddingStore::Load(Path, &Log);
    auto record = loaded->TryGetCurrent("/v/a.mp4", 1000, 77);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->HasFrame(12.5));
    // Frame times match exactly: the next double above 12.5 is not found.
    EXPECT_FALSE(record->HasFrame(12.500000000000002));
    EXPECT_FALSE(loaded->TryGetCurrent("/v/a.mp4", 1001, 77));  // grew by one byte
    EXPECT_FALSE(loaded->TryGetCurrent("/V/A.mp4", 1000, 77));  // exact names here
    // A Put under a changed number replaces the stale record instead of adding to it, so only the
    // new frame remains.
    loaded->Put("/v/a.mp4", 1001, 77, 3.0, QuantizedEmbedding(384, 1));
    auto replaced = loaded->TryGetCurrent("/v/a.mp4", 1001, 77);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->FrameCount(), 1u);
    // Nothing but the cache (and the test's log) is left in its folder.
    for (const auto& item : std::filesystem::directory_iterator(Folder.Path()))
        EXPECT_TRUE(item.path().string() == Path || item.path().string() == LogPath) << item.path();
}

TEST_F(EmbeddingCacheTest, DamagedUnionFilesAreDiscardedWithTheReason) {
    // Magic, path "/a" and both numbers; the cases below append a frame count and more to copies
    // of it.
    const Bytes header =
        Bytes().Raw("QENAI002").Str("/a").Put<std::int64_t>(1).Put<std::int64_t>(2);
    // Each case gives the bytes on disk and the reason text that the log line must carry, followed
    // by the file's path.
    const struct {
        const char* Name;
        std::string Data;
        std::string Reason;
    } kCases[] = {
        {"bad magic", "QENAI001", "bad magic"},
        {"short magic", "QENAI", "bad magic"},
        {"10,001 frames", Bytes(header).Put<std::int32_t>(10001).Data, "implausible record header"},
        {"negative count", Bytes(header).Put<std::int32_t>(-1).Data, "implausible record header"},
        {"truncated embedding", Bytes(header).Put<std::int32_t>(1).Put(1.0).Raw("xx").Data,
         "truncated record"},
        {"end inside a field", Bytes(header).Raw("\x01\x00").Data, detail::kEndOfFileText},
        {"path longer than the file", Bytes().Raw("QENAI002").Raw("\xff\xff\x03").Data,
         detail::kEndOfFileText},
        {"overflowing varint", Bytes().Raw("QENAI002").Raw("\xff\xff\xff\xff\x7f").Data,
         "Too many bytes in what should have been a 7-bit encoded integer."},
    };
    // Each case gets a fresh folder and a removed log, so the search below sees only this case's
    // message.
    for (const auto& c : kCases) {
        std::filesystem::remove(LogPath);
        test::ScratchFolder f;
        std::ofstream(f / "u.db", std::ios::binary) << c.Data;
        auto store = UnionEmbeddingStore::Load(f / "u.db", &Log);
        // A damaged file never yields part of its records: the whole cache loads empty.
        EXPECT_EQ(store->Count(), 0u) << c.Name;
        EXPECT_NE(test::ReadAll(LogPath).find("AI embedding cache unreadable, rebuilding (" +
                                              c.Reason + "): " + (f / "u.db")),
                  std::string::npos)
            << c.Name << ": " << test::ReadAll(LogPath);
    }
    std::filesystem::remove(LogPath);
    // The magic alone is a valid, empty cache: it loads with no records and logs nothing, so the
    // log file is not even created.
    std::ofstream(Path, std::ios::binary) << "QENAI002";
    EXPECT_EQ(UnionEmbeddingStore::Load(Path, &Log)->Count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(LogPath));
}

// Caches larger than the read buffer: fields straddle its refills, and a
// path longer than the whole buffer is read past it. Every byte must come
// back, and a file cut short must still fail with the reason of its cut.
TEST_F(EmbeddingCacheTest, FilesLargerThanTheReadBufferReadBackWhole) {
    constexpr int kRecords = 6000;  // about 2.5 MB of union records
    auto pathOf = [](int i) {
        // Path length varies with i % 37, so records differ in size and their fields fall at many
        // offsets relative to the buffer's refills.
        return "/v/" + std::string(static_cast<std::size_t>(i % 37), 'x') + std::to_string(i);
    };
    auto embeddingOf = [](int i) { return QuantizedEmbedding(384, static_cast<std::int8_t>(i)); };
    // Longer than the reader's buffer by 1000 bytes, so this one path cannot fit in a single fill.
    const std::string longPath =
        "/" + std::string(detail::CacheFileReader::kBufferBytes + 1000, 'p');
    UnionEmbeddingStore store(Path, &Log);
    DenseEmbeddingStore dense(DensePath, &Log);
    for (int i = 0; i < kRecords; ++i) {
        // Frame time i * 0.25 is exact in binary, so the exact-time lookup below finds it.
        store.Put(pathOf(i), i, -i, i * 0.25, embeddingOf(i));
        // Every second path also gets a dense record of two slots, an empty one and one embedding,
        // giving kRecords / 2 dense records.
        if (i % 2 == 0)
            dense.Put(pathOf(i),
                      DenseRecord{i, -i, 0.5f,
                                  std::make_shared<const std::vector<QuantizedEmbedding>>(
                                      std::vector<QuantizedEmbedding>{{}, embeddingOf(i)})});
    }
    store.Put(longPath, 1, 1, 0.0, embeddingOf(3));
    store.Save();
    dense.Save();

    auto loaded = UnionEmbeddingStore::Load(Path, &Log);
    auto denseLoaded = DenseEmbeddingStore::Load(DensePath, &Log);
    // One more than kRecords: the long path's record.
    ASSERT_EQ(loaded->Count(), kRecords + 1u);
    ASSERT_EQ(denseLoaded->Count(), kRecords / 2u);
    for (int i = 0; i < kRecords; ++i) {
        const auto record = loaded->TryGetCurrent(pathOf(i), i, -i);
        ASSERT_TRUE(record) << i;
        const auto frame = record->TryGetFrame(i * 0.25);
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(*frame, embeddingOf(i)) << i;
        DenseRecord back;
        if (i % 2 == 0) {
            ASSERT_TRUE(denseLoaded->TryGet(pathOf(i), i, -i, back)) << i;
            ASSERT_EQ(back.Frames->size(), 2u) << i;
            EXPECT_TRUE((*back.Frames)[0].empty()) << i;
            EXPECT_EQ((*back.Frames)[1], embeddingOf(i)) << i;
        }
    }
    // The over-long path comes back whole and is found under its exact name.
    ASSERT_TRUE(loaded->TryGetCurrent(longPath, 1, 1));

    // Every record ends in an embedding; the long path lies wherever the map
    // put it.
    const std::string bytes = test::ReadAll(Path);
    // The first run of 1000 p's is where the long path starts; 500,000 bytes further is meant to
    // fall inside it, so the reader meets end of file mid-path.
    const std::size_t insideLongPath = bytes.find(std::string(1000, 'p')) + 500'000;
    // Cutting 100 bytes off the end lands inside the last record's 384-byte embedding, which is
    // reported as a truncated record.
    for (const auto& [cut, reason] : {std::pair{bytes.size() - 100, "truncated record"},
                                      std::pair{insideLongPath, detail::kEndOfFileText}}) {
        std::ofstream(Path, std::ios::binary | std::ios::trunc) << bytes.substr(0, cut);
        EXPECT_EQ(UnionEmbeddingStore::Load(Path, &Log)->Count(), 0u) << reason;
        EXPECT_NE(test::ReadAll(LogPath).find(
                      std::string("AI embedding cache unreadable, rebuilding (") + reason),
                  std::string::npos)
            << reason;
    }
}

TEST_F(EmbeddingCacheTest, UnionSavesOnlyChangesAndPrunes) {
    UnionEmbeddingStore store(Path, &Log);
    store.Put("/a", 1, 1, 0.0, QuantizedEmbedding(384, 1));
    store.Put("/b", 1, 1, 0.0, QuantizedEmbedding(384, 1));
    store.Save();
    auto loaded = UnionEmbeddingStore::Load(Path, &Log);
    // The file is removed so that any write by the next Save would show up as a new file.
    std::filesystem::remove(Path);
    // A freshly loaded store has no changes, so Save writes nothing even when given a live set.
    loaded->Save([](const std::string& p) { return p == "/a"; });
    EXPECT_FALSE(std::filesystem::exists(Path));  // unchanged: nothing written
    loaded->Put("/c", 1, 1, 0.0, QuantizedEmbedding(384, 1));
    // Putting /c marks a change; this save keeps only paths the predicate accepts, dropping /b, so
    // memory and file both hold /a and /c.
    loaded->Save([](const std::string& p) { return p != "/b"; });
    EXPECT_EQ(loaded->Count(), 2u);
    EXPECT_EQ(UnionEmbeddingStore::Load(Path, &Log)->Count(), 2u);
}

TEST_F(EmbeddingCacheTest, DenseLayoutIsByteExact) {
    DenseEmbeddingStore store(DensePath, &Log);
    // Three slots, the middle one empty, under the numbers 10 and 20 with interval 2.0.
    DenseRecord record{
        10, 20, 2.0f,
        std::make_shared<const std::vector<QuantizedEmbedding>>(std::vector<QuantizedEmbedding>{
            QuantizedEmbedding(384, 4), {}, QuantizedEmbedding(384, -4)})};
    store.Put("/v", record);
    store.Save();
    // Dense layout: magic, path, two 64-bit numbers, a float interval, a 32-bit slot count, then
    // per slot a flag byte, 1 followed by 384 embedding bytes or 0 alone for an empty slot.
    const std::string expected = Bytes()
                                     .Raw("QENAI003")
                                     .Str("/v")
                                     .Put<std::int64_t>(10)
                                     .Put<std::int64_t>(20)
                                     .Put(2.0f)
                                     .Put<std::int32_t>(3)
                                     .Raw("\x01")
                                     .Emb(4)
                                     .Put<std::uint8_t>(0)
                                     .Raw("\x01")
                                     .Emb(-4)
                                     .Data;
    EXPECT_EQ(test::ReadAll(DensePath), expected);
    DenseRecord back;
    auto loaded = DenseEmbeddingStore::Load(DensePath, &Log);
    ASSERT_TRUE(loaded->TryGet("/v", 10, 20, back));
    EXPECT_EQ(back.Frames->size(), 3u);
    EXPECT_TRUE((*back.Frames)[1].empty());
    // A different first number misses, as in the union store.
    EXPECT_FALSE(loaded->TryGet("/v", 11, 20, back));

    // A zero interval with zero slots is refused as a header; a flag byte other than 0 or 1 is
    // refused as a flag.
    for (const auto& [data, reason] : {std::pair{Bytes()
                                                     .Raw("QENAI003")
                                                     .Str("/v")
                                                     .Put<std::int64_t>(1)
                                                     .Put<std::int64_t>(1)
                                                     .Put(0.0f)
                                                     .Put<std::int32_t>(0)
                                                     .Data,
                                                 "implausible record header"},
                                       std::pair{Bytes()
                                                     .Raw("QENAI003")
                                                     .Str("/v")
                                                     .Put<std::int64_t>(1)
                                                     .Put<std::int64_t>(1)
                                                     .Put(1.0f)
                                                     .Put<std::int32_t>(1)
                                                     .Raw("\x02")
                                                     .Data,
                                                 "bad frame validity flag"}}) {
        std::ofstream(DensePath, std::ios::binary | std::ios::trunc) << data;
        EXPECT_EQ(DenseEmbeddingStore::Load(DensePath, &Log)->Count(), 0u);
        EXPECT_NE(test::ReadAll(LogPath).find(
                      std::string("Dense embedding cache unreadable, rebuilding (") + reason),
                  std::string::npos);
    }
}

// An empty slot is one byte on file and a whole embedding in memory: a
// cache of records with 100,000 empty slots each is refused instead of
// loading at twenty times its size. Empty slots among real ones, and the
// few of a small cache, still read.
TEST_F(EmbeddingCacheTest, DenseSlotsAreBoundedByTheFileSize) {
    // Appends one dense record: its empty slots come first as single zero flags, then filled slots
    // of flag 1 and 384 bytes each.
    const auto record = [](Bytes& out, int i, int empty, int filled) {
        out.Str("/v/" + std::to_string(i))
            .Put<std::int64_t>(1)
            .Put<std::int64_t>(2)
            .Put(2.0f)
            .Put<std::int32_t>(empty + filled);
        out.Raw(std::string(static_cast<std::size_t>(empty), '\0'));
        for (int k = 0; k < filled; ++k)
            out.Raw("\x01").Emb(static_cast<std::int8_t>(k));
    };
    // 30 x 100,000 empty slots is about 3 MB of flags on file but 3,000,000 whole embeddings in
    // memory, so it is refused; one record of 10,000 empty slots and 200 half-filled records still
    // load.
    const struct {
        const char* Name;
        int Records, Empty, Filled;
        bool Loads;
    } kCases[] = {
        {"30 records of 100,000 empty slots", 30, 100'000, 0, false},
        {"one record of 10,000 empty slots", 1, 10'000, 0, true},
        {"half the slots empty", 200, 50, 50, true},
    };
    for (const auto& c : kCases) {
        std::filesystem::remove(LogPath);
        Bytes data;
        data.Raw("QENAI003");
        for (int i = 0; i < c.Records; ++i)
            record(data, i, c.Empty, c.Filled);
        std::ofstream(DensePath, std::ios::binary | std::ios::trunc) << data.Data;
        const auto store = DenseEmbeddingStore::Load(DensePath, &Log);
        // A refused file loads nothing, and the log names the empty-slot reason exactly when the
        // case is refused.
        EXPECT_EQ(store->Count(), c.Loads ? static_cast<std::size_t>(c.Records) : 0u) << c.Name;
        EXPECT_EQ(
            test::ReadAll(LogPath).find("Dense embedding cache unreadable, rebuilding (more empty "
                                        "slots than the file can hold)") != std::string::npos,
            !c.Loads)
            << c.Name;
    }
}

// A save that cannot write keeps the old file, the records and (union) the
// changed flag; the next save writes everything, also what was put between.
TEST_F(EmbeddingCacheTest, FailedSaveLosesNothingAndTheNextSaveWritesAll) {
    // The caches in a folder of their own, which the test can take away.
    const std::filesystem::path caches = Folder / "caches";
    std::filesystem::create_directory(caches);
    // Path and DensePath are rebound so the stores and the later loads use the folder the test
    // replaces.
    Path = (caches / "UnionEmbeddings.db").string();
    DensePath = (caches / "DenseEmbeddings.db").string();
    UnionEmbeddingStore store(Path, &Log);
    store.Put("/a", 1, 1, 0.0, QuantizedEmbedding(384, 1));
    store.Save();
    // Baseline files with one record each, compared after the failed saves to show they were kept.
    const std::string before = test::ReadAll(Path);
    DenseEmbeddingStore dense(DensePath, &Log);
    const auto slots = std::make_shared<const std::vector<QuantizedEmbedding>>(
        std::vector<QuantizedEmbedding>{QuantizedEmbedding(384, 2)});
    dense.Put("/a", DenseRecord{1, 1, 1.0f, slots});
    dense.Save();
    const std::string denseBefore = test::ReadAll(DensePath);

    // A plain file where the caches' folder was: no temporary file can be
    // created beside them.
    const std::filesystem::path away = Folder / "caches.away";
    std::filesystem::rename(caches, away);
    std::ofstream(caches) << "not a folder";
    // These puts happen while the folder is replaced, so the saves below cannot write them.
    store.Put("/b", 1, 1, 0.0, QuantizedEmbedding(384, 2));
    dense.Put("/b", DenseRecord{1, 1, 1.0f, slots});
    dense.Put("/gone", DenseRecord{1, 1, 1.0f, slots});
    store.Save();
    // The live set drops /gone from memory even though the write fails.
    dense.Save([](const std::string& p) { return p != "/gone"; });
    // A failed union save keeps the changed flag set, so the next save tries again.
    EXPECT_TRUE(store.HasChanges());
    // Putting the real folder back exposes the old files, which must be byte-for-byte unchanged.
    std::filesystem::remove(caches);
    std::filesystem::rename(away, caches);
    EXPECT_EQ(test::ReadAll(Path), before);
    EXPECT_EQ(test::ReadAll(DensePath), denseBefore);
    EXPECT_EQ(dense.Count(), 2u);  // the pruning stays in memory
    const std::string log = test::ReadAll(LogPath);
    EXPECT_NE(log.find("Failed to save the AI embedding cache (will recompute next time): "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to save the dense embedding cache (will recompute next time): "),
              std::string::npos)
        << log;

    store.Put("/c", 1, 1, 0.0, QuantizedEmbedding(384, 3));
    // This save writes /a, /b and /c, the change left over from the failed save and the new one
    // together, and then clears the changed flag.
    store.Save();
    // The dense save has no live set, yet still writes /b, which was put during the failure, and
    // leaves /gone out because memory no longer holds it.
    dense.Save();
    EXPECT_FALSE(store.HasChanges());
    auto loaded = UnionEmbeddingStore::Load(Path, &Log);
    EXPECT_EQ(loaded->Count(), 3u);
    for (const char* path : {"/a", "/b", "/c"})
        EXPECT_TRUE(loaded->TryGetCurrent(path, 1, 1)) << path;
    DenseRecord back;
    auto denseLoaded = DenseEmbeddingStore::Load(DensePath, &Log);
    EXPECT_EQ(denseLoaded->Count(), 2u);
    EXPECT_TRUE(denseLoaded->TryGet("/b", 1, 1, back));
    EXPECT_FALSE(denseLoaded->TryGet("/gone", 1, 1, back));
}

// Writers put while another thread saves over and over. Whatever the
// interleaving, one more save after the writers end must leave every frame
// in the file: a Put that lands during a save is written by it or by the
// next one, never dropped with a cleared changed flag.
TEST_F(EmbeddingCacheTest, PutDuringSaveIsNeverLost) {
    constexpr int kWriters = 4;
    constexpr int kFramesEach = 150;
    UnionEmbeddingStore store(Path, &Log);
    DenseEmbeddingStore dense(DensePath, &Log);
    // Counts the writers still running; the save loop below keeps going until it reaches zero.
    std::atomic<int> writing{kWriters};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // The threads capture the stores and flags by reference and w by value, so each writer
        // keeps its own index.
        threads.emplace_back([&, w] {
            // The writers start together with the saves, however slowly
            // the threads were started.
            while (!go.load())
                std::this_thread::yield();
            const std::string path = "/v/" + std::to_string(w);
            // Each writer keeps one path and key and adds 150 frames at distinct times i * 0.5, so
            // its record must end with all 150.
            for (int i = 0; i < kFramesEach; ++i) {
                store.Put(path, 10, 20, i * 0.5,
                          QuantizedEmbedding(384, static_cast<std::int8_t>(w)));
                // Every tenth frame also puts a dense record under its own path: 15 per writer, 60
                // in all.
                if (i % 10 == 0)
                    dense.Put(path + "/" + std::to_string(i),
                              DenseRecord{10, 20, 1.0f,
                                          std::make_shared<const std::vector<QuantizedEmbedding>>(
                                              std::vector<QuantizedEmbedding>{
                                                  {}, QuantizedEmbedding(384, 1)})});
            }
            writing.fetch_sub(1);
        });
    }
    int saves = 0;
    go.store(true);
    // The do-while runs at least one save, even if the writers finish before the loop begins.
    do {
        store.Save();
        dense.Save();
        ++saves;
    } while (writing.load() > 0);
    for (auto& t : threads)
        t.join();
    // These saves after join pick up whatever the last save in the loop missed.
    store.Save();
    dense.Save();
    EXPECT_GT(saves, 0);

    auto loaded = UnionEmbeddingStore::Load(Path, &Log);
    // One union record per writer.
    ASSERT_EQ(loaded->Count(), static_cast<std::size_t>(kWriters));
    for (int w = 0; w < kWriters; ++w) {
        auto record = loaded->TryGetCurrent("/v/" + std::to_string(w), 10, 20);
        ASSERT_TRUE(record) << w;
        EXPECT_EQ(record->FrameCount(), static_cast<std::size_t>(kFramesEach)) << w;
    }
    EXPECT_EQ(DenseEmbeddingStore::Load(DensePath, &Log)->Count(),
              static_cast<std::size_t>(kWriters * kFramesEach / 10));
}

TEST_F(EmbeddingCacheTest, DenseSavePrunesOnlyWithALiveSet) {
    DenseEmbeddingStore store(DensePath, &Log);
    // Records whose slot array is empty are valid and are kept.
    for (const char* path : {"/a", "/b", "/c"})
        store.Put(path, DenseRecord{1, 2, 0.5f,
                                    std::make_shared<const std::vector<QuantizedEmbedding>>()});
    store.Save();  // a checkpoint: every record stays
    EXPECT_EQ(store.Count(), 3u);
    EXPECT_EQ(DenseEmbeddingStore::Load(DensePath, &Log)->Count(), 3u);

    // With a live set, /b is dropped from memory and from the written file.
    store.Save([](const std::string& p) { return p != "/b"; });
    DenseRecord record;
    EXPECT_FALSE(store.TryGet("/b", 1, 2, record));  // gone from memory
    auto loaded = DenseEmbeddingStore::Load(DensePath, &Log);
    EXPECT_EQ(loaded->Count(), 2u);
    EXPECT_FALSE(loaded->TryGet("/b", 1, 2, record));
    ASSERT_TRUE(loaded->TryGet("/c", 1, 2, record));
    EXPECT_TRUE(record.Frames->empty());  // a video whose key frames were unreadable
}

// A record the reader would refuse must not make the next load drop the
// whole cache: it is left out of the file, with a warning naming it.
TEST_F(EmbeddingCacheTest, RecordsTheReaderWouldRefuseAreLeftOut) {
    UnionEmbeddingStore store(Path, &Log);
    // kMaxFrames + 1 frames at distinct times, one over the reader's limit; the log below names it
    // as 10001 frames.
    for (int i = 0; i <= UnionEmbeddingStore::kMaxFrames; ++i)
        store.Put("/huge", 1, 1, i, QuantizedEmbedding(384, 1));
    store.Put("/ok", 1, 1, 0.0, QuantizedEmbedding(384, 1));
    store.Save();
    DenseEmbeddingStore dense(DensePath, &Log);
    // A zero interval is what the reader refuses as an implausible header, so the writer leaves
    // this record out.
    dense.Put("/zero",
              DenseRecord{1, 1, 0.0f, std::make_shared<const std::vector<QuantizedEmbedding>>()});
    dense.Put("/ok",
              DenseRecord{1, 1, 2.0f, std::make_shared<const std::vector<QuantizedEmbedding>>()});
    dense.Save();

    auto loaded = UnionEmbeddingStore::Load(Path, &Log);
    EXPECT_EQ(loaded->Count(), 1u);
    EXPECT_TRUE(loaded->TryGetCurrent("/ok", 1, 1));
    DenseRecord record;
    auto denseLoaded = DenseEmbeddingStore::Load(DensePath, &Log);
    EXPECT_EQ(denseLoaded->Count(), 1u);
    EXPECT_TRUE(denseLoaded->TryGet("/ok", 1, 1, record));
    const std::string log = test::ReadAll(LogPath);
    EXPECT_NE(log.find("AI embedding cache record left out (10001 frames"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Dense embedding cache record left out (interval 0 s"), std::string::npos)
        << log;
    // No load discarded a file: the refused records never reached it.
    EXPECT_EQ(log.find("unreadable"), std::string::npos) << log;
}

// Two processes saving one cache at the same time: each save writes a file
// of its own and renames it whole, so a load always finds one complete save
// (never a mix of both, never a file to discard).
TEST_F(EmbeddingCacheTest, ConcurrentSavesOfTwoProcessesNeverDamageTheCache) {
    // Returns a child body that saves a fresh store of a fixed record count in each round and
    // reads it back; any count but 40 or 90 means a mixed or damaged file and is returned as text.
    const auto saver = [this](int records, int rounds) {
        return [this, records, rounds]() -> std::string {
            for (int round = 0; round < rounds; ++round) {
                UnionEmbeddingStore store(Path, &Log);
                for (int i = 0; i < records; ++i)
                    store.Put("/v/" + std::to_string(i), 1, 1, 0.0, QuantizedEmbedding(384, 1));
                store.Save();
                const auto count = UnionEmbeddingStore::Load(Path, &Log)->Count();
                if (count != 40 && count != 90)
                    return "round " + std::to_string(round) + " loaded " + std::to_string(count) +
                           " records";
            }
            return "";
        };
    };
    // Each save syncs to disk, so the two overlap again and again; the
    // deadline only guards against a hang on a slow, busy machine. Both
    // are forked from this one thread before either is waited for.
    test::ForkedChild first(saver(40, 25), std::nullopt, std::chrono::seconds(900));
    test::ForkedChild second(saver(90, 25), std::nullopt, std::chrono::seconds(900));
    // Wait hands back the child's returned text; empty means every round loaded one whole save.
    EXPECT_EQ(first.Wait(), "");
    EXPECT_EQ(second.Wait(), "") << test::ReadAll(LogPath);
    EXPECT_EQ(test::ReadAll(LogPath).find("unreadable"), std::string::npos)
        << test::ReadAll(LogPath);
    // Only the cache may end in .db and every other entry must be .txt, so no temporary file from
    // either process is left behind.
    for (const auto& item : std::filesystem::directory_iterator(Folder.Path()))
        EXPECT_EQ(item.path().extension(), item.path().string() == Path ? ".db" : ".txt")
            << item.path();
}

// Under the cache's name: a FIFO (which would block the open), a link to a
// good cache, a second name of one, another user's file. None is read or
// waited for; each counts as no cache, with the reason in the log. A saved
// cache is the user's alone whatever the umask.
TEST_F(EmbeddingCacheTest, OnlyOwnRegularCacheFilesAreRead) {
    const std::string good = Folder / "good.db";
    {
        UnionEmbeddingStore store(good, &Log);
        store.Put("/v/a.mp4", 1, 1, 0.0, QuantizedEmbedding(384, 1));
        // With umask 0 the process masks no mode bits, so a 0600 result shows the mode does not
        // depend on the umask.
        const mode_t previous = ::umask(0);
        store.Save();
        ::umask(previous);
    }
    struct stat saved {};
    ASSERT_EQ(::stat(good.c_str(), &saved), 0);
    EXPECT_EQ(saved.st_mode & 07777, 0600u);
    ASSERT_EQ(UnionEmbeddingStore::Load(good, &Log)->Count(), 1u);

    // Each case plants one kind of file under a cache name; the last needs the right to give a
    // file to another user and is skipped without it.
    const struct {
        const char* Name;
        std::function<void(const std::string&)> Plant;
        bool NeedsRoot;
    } kCases[] = {
        {"FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
        {"link", [&](const std::string& at) { std::filesystem::create_symlink(good, at); }, false},
        {"second name", [&](const std::string& at) { std::filesystem::create_hard_link(good, at); },
         false},
        {"another user's file",
         [&](const std::string& at) {
             std::filesystem::copy_file(good, at);
             ASSERT_EQ(::chown(at.c_str(), test::kOtherUser, test::kOtherUser), 0);
         },
         true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Name);
        if (c.NeedsRoot && !test::CanBecomeOtherUser())
            continue;
        std::filesystem::remove(LogPath);
        // Both cache names get the same kind of file.
        for (const std::string& name : {Path, DensePath}) {
            std::filesystem::remove(name);
            c.Plant(name);
        }
        // The loads run in a child with a 60 s limit; a load blocked on the FIFO would not return
        // within it.
        const std::string failure = test::RunInChild(
            [&]() -> std::string {
                if (UnionEmbeddingStore::Load(Path, &Log)->Count() != 0)
                    return "the union cache was read";
                if (DenseEmbeddingStore::Load(DensePath, &Log)->Count() != 0)
                    return "the dense cache was read";
                return "";
            },
            std::nullopt, std::chrono::seconds(60));
        EXPECT_EQ(failure, "");
        const std::string log = test::ReadAll(LogPath);
        // Each refusal is logged with the file's full name, for both caches.
        for (const std::string& name : {Path, DensePath})
            EXPECT_NE(log.find(" is not a regular file of this user with a single name; it is "
                               "left alone and not read: " +
                               name),
                      std::string::npos)
                << log;
    }
}

}  // namespace
}  // namespace qen
