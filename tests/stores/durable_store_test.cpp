// Opening, recovering, saving and resetting crash-safe stores.
#include "application/stores/durable_store.hpp"

#include "store_files.hpp"

#include <set>
#include <thread>

namespace ta = tsn::stores;
using tsn::json::Value;
using tsn::test::files_starting;
using tsn::test::read_text;
using tsn::test::write_text;
using Health = ta::StoreHealth;

namespace {

// Drives a crash-safe JSON store through its files in a scratch folder: the store file, its backup
// and the copies set aside from damaged files. A test typically puts bytes on disk, opens the
// store, checks its health, then compares what the store answers with what the files hold. Health
// decides what follows: a healthy or recovered store reads and saves, while a damaged one refuses
// both until it is reset. Saves answer an optional error, so ASSERT_FALSE on one means that it
// worked.
class DurableStore : public tsn::test::ScratchDir {
protected:
    std::filesystem::path f() const { return dir / "settings.json"; }
    std::filesystem::path bak() const { return dir / "settings.json.bak"; }
    // The prefix leaves out copies of the backup, which start with "settings.json.bak.corrupt-"
    // and are looked up separately.
    std::vector<std::filesystem::path> corrupt_copies() const { return files_starting(dir, "settings.json.corrupt-"); }
    // An absent key and a refused read both come back empty, but only the refusal fails the test.
    // Tests that expect a refusal therefore call read_store_key themselves.
    std::optional<Value> read(ta::DurableStore& s, const char* key) {
        auto r = ta::read_store_key(s, key);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::nullopt;
    }
};


TEST_F(DurableStore, FreshStoreWritesNothingUntilItsFirstSave) {
    auto s = ta::load_store(f());
    EXPECT_EQ(ta::store_health(*s), Health::Healthy);
    EXPECT_FALSE(read(*s, "app_settings"));
    EXPECT_FALSE(std::filesystem::exists(f()));

    ASSERT_FALSE(ta::save_store(*s, "zeta", Value{{"b", 1}, {"a", {}}}));
    EXPECT_FALSE(std::filesystem::exists(bak()));  // no previous file, no backup
    const std::string first = read_text(f());
    // The exact text pins the format: keys sorted although "b" was given first, two-space indents,
    // an empty value written as null, and no newline at the end.
    EXPECT_EQ(first, "{\n  \"zeta\": {\n    \"a\": null,\n    \"b\": 1\n  }\n}");

    ASSERT_FALSE(ta::save_store(*s, "alpha", Value::array()));
    EXPECT_EQ(read_text(bak()), first);  // the previous version, byte for byte
    EXPECT_EQ(read_text(f()), "{\n  \"alpha\": [],\n  \"zeta\": {\n    \"a\": null,\n    \"b\": 1\n  }\n}");
    EXPECT_TRUE(files_starting(dir, "settings.json.tmp").empty());
    EXPECT_EQ(*read(*ta::load_store(f()), "alpha"), Value::array());
}

TEST_F(DurableStore, MissingFileComesBackFromItsBackup) {
    const std::string backup = "{\n  \"k\": 2\n}";
    write_text(bak(), backup);
    auto s = ta::load_store(f());
    EXPECT_EQ(ta::store_health(*s), Health::Recovered);
    EXPECT_EQ(*read(*s, "k"), 2);
    EXPECT_EQ(read_text(f()), backup);
    EXPECT_TRUE(corrupt_copies().empty());
}

TEST_F(DurableStore, UnparseableFileIsCopiedAsideAndTheBackupRestored) {
    // Cut-off text and an empty file do not parse at all; the array and the string are valid JSON
    // but not an object, and count as broken just the same.
    for (const char* broken : {"{\"k\": ", "[1, 2]", "\"text\"", ""}) {
        // Clears the last round's copy, so that the count of one below belongs to this round
        // alone.
        std::filesystem::remove_all(dir);
        write_text(f(), broken);
        write_text(bak(), "{\"k\":1}");
        auto s = ta::load_store(f());
        EXPECT_EQ(ta::store_health(*s), Health::Recovered) << broken;
        EXPECT_EQ(*read(*s, "k"), 1);
        // Still without spaces, so the backup's bytes were restored rather than its value written
        // out anew.
        EXPECT_EQ(read_text(f()), "{\"k\":1}");
        ASSERT_EQ(corrupt_copies().size(), 1u) << broken;
        EXPECT_EQ(read_text(corrupt_copies()[0]), broken);
        // Saving keeps it recovered for the rest of the run.
        ASSERT_FALSE(ta::save_store(*s, "k", 3));
        EXPECT_EQ(ta::store_health(*s), Health::Recovered);
    }
}

TEST_F(DurableStore, UnparseableFileWithoutBackupIsDamagedOnEveryStart) {
    write_text(f(), "{broken");
    // Valid JSON, but without an object at the top it cannot serve as a backup.
    write_text(bak(), "[\"not an object\"]");
    for (std::size_t start = 1; start <= 3; ++start) {
        auto s = ta::load_store(f());
        EXPECT_EQ(ta::store_health(*s), Health::Damaged);
        EXPECT_EQ(ta::read_store_key(*s, "k").error(), "store_damaged: settings.json");
        EXPECT_EQ(ta::save_store(*s, "k", 1), "store_damaged: settings.json");
        EXPECT_EQ(read_text(f()), "{broken");  // left as it was
        EXPECT_EQ(read_text(bak()), "[\"not an object\"]");
        ASSERT_EQ(corrupt_copies().size(), 1u);  // the same damage is kept once, however many starts
        EXPECT_EQ(read_text(corrupt_copies()[0]), "{broken");
    }
    // Other damage is kept as well.
    write_text(f(), "{broken, differently");
    EXPECT_EQ(ta::store_health(*ta::load_store(f())), Health::Damaged);
    ASSERT_EQ(corrupt_copies().size(), 2u);
    // A set, so that the order in which the copies are listed does not matter.
    std::set<std::string> kept;
    for (const auto& copy : corrupt_copies()) kept.insert(read_text(copy));
    EXPECT_EQ(kept, (std::set<std::string>{"{broken", "{broken, differently"}));
}

TEST_F(DurableStore, UnreadableFileIsDamagedWithoutCopiesOrRestore) {
    std::filesystem::create_directories(f());  // a folder where the file should be
    write_text(bak(), "{\"k\":1}");
    auto s = ta::load_store(f());
    // Unlike a missing file, one that exists but cannot be read is not replaced from the backup,
    // even a good one.
    EXPECT_EQ(ta::store_health(*s), Health::Damaged);
    EXPECT_TRUE(corrupt_copies().empty());
    EXPECT_EQ(read_text(bak()), "{\"k\":1}");
}

TEST_F(DurableStore, ABrokenFileOnDiskNeverBecomesTheBackup) {
    auto s = ta::load_store(f());
    ASSERT_FALSE(ta::save_store(*s, "k", 1));
    ASSERT_FALSE(ta::save_store(*s, "k", 2));
    // Holds k = 1: the first save had no file to back up, and the second backed up the first's.
    const std::string good_backup = read_text(bak());
    write_text(f(), "{garbage");
    // Would normally move the file's present content to the backup; here that is garbage, so the
    // backup must stay at k = 1 while the file gets k = 3.
    ASSERT_FALSE(ta::save_store(*s, "k", 3));
    EXPECT_EQ(read_text(bak()), good_backup);
    EXPECT_EQ(read_text(f()), "{\n  \"k\": 3\n}");
}

TEST_F(DurableStore, ResetSetsBothFilesAsideAndStartsEmpty) {
    write_text(f(), "{broken");
    write_text(bak(), "[]");
    auto s = ta::load_store(f());
    ASSERT_EQ(ta::store_health(*s), Health::Damaged);
    auto reset = ta::reset_store(*s);
    ASSERT_TRUE(reset) << reset.error();
    // True when a reset took place; a healthy store answers false, as at the end of this test.
    EXPECT_TRUE(*reset);
    EXPECT_EQ(ta::store_health(*s), Health::Healthy);
    EXPECT_FALSE(std::filesystem::exists(f()));
    EXPECT_FALSE(std::filesystem::exists(bak()));
    ASSERT_EQ(files_starting(dir, "settings.json.bak.corrupt-").size(), 1u);
    EXPECT_EQ(read_text(files_starting(dir, "settings.json.bak.corrupt-")[0]), "[]");
    ASSERT_EQ(corrupt_copies().size(), 1u);  // taken at open; the reset finds the same bytes kept
    EXPECT_EQ(read_text(corrupt_copies()[0]), "{broken");
    EXPECT_FALSE(read(*s, "k"));
    ASSERT_FALSE(ta::save_store(*s, "k", 1));
    EXPECT_FALSE(std::filesystem::exists(bak()));  // the first save after a reset has no previous file

    EXPECT_FALSE(*ta::reset_store(*s));  // healthy: nothing to do
    EXPECT_EQ(*read(*s, "k"), 1);
}

TEST_F(DurableStore, ResetKeepsTheOnlyCopyWhenItCannotBeSetAside) {
    std::filesystem::create_directories(f());  // cannot be read, so cannot be copied
    auto s = ta::load_store(f());
    ASSERT_EQ(ta::store_health(*s), Health::Damaged);
    auto reset = ta::reset_store(*s);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), "Is a directory");
    // A failed reset leaves the store damaged, so it does not start empty over data that was never
    // copied.
    EXPECT_EQ(ta::store_health(*s), Health::Damaged);
    EXPECT_TRUE(std::filesystem::is_directory(f()));
}

// Each thread saves 0 to 19 under its own key, all into the same file. A save that wrote back an
// outdated view of the other keys would leave one missing or below 19.
TEST_F(DurableStore, ConcurrentSavesEachLandWhole) {
    auto s = ta::load_store(f());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) EXPECT_FALSE(ta::save_store(*s, "key" + std::to_string(t), i));
        });
    for (auto& th : threads) th.join();
    // Opened afresh, so the values checked come from the file and not from the first store's
    // memory.
    auto reopened = ta::load_store(f());
    EXPECT_EQ(ta::store_health(*reopened), Health::Healthy);
    for (int t = 0; t < 8; ++t) EXPECT_EQ(*read(*reopened, ("key" + std::to_string(t)).c_str()), 19);
}

}  // namespace
