// Saves that the disk refuses. These run inside write_failures.sh, which mounts a tiny tmpfs
// (TSN_FULL_DIR) and a read-only bind mount (TSN_READONLY_DIR) in a private mount namespace;
// run alone they skip.
#include "application/stores/durable_store.hpp"
#include "platform/store/key_value_store.hpp"

#include "store_files.hpp"

#include <cstdlib>
#include <fstream>

namespace ta = tsn::stores;
namespace fs = std::filesystem;
using tsn::json::Value;
using tsn::test::files_starting;
using tsn::test::read_text;
using tsn::test::write_text;

namespace {

// An unset variable gives an empty path, which SetUp takes as the sign to skip.
fs::path mounted(const char* variable) {
    const char* v = std::getenv(variable);
    return v ? fs::path(v) : fs::path();
}

// Fills the folder's file system up to its last few pages.
void fill(const fs::path& dir, std::size_t leave_bytes) {
    std::ofstream out(dir / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // The flush after each block makes a full disk show up here, as a failed stream that ends the
    // loop, and not later in a buffer.
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
    out.close();
    const auto size = fs::file_size(dir / "filler");
    // Cutting the end off the filler gives back about leave_bytes; a filler no larger than that is
    // emptied.
    fs::resize_file(dir / "filler", size > leave_bytes ? size - leave_bytes : 0);
}

// Both folders are mounts that outlive a single test, so a test that fills the disk has to remove
// its filler, and any file that would disturb the next one, itself.
class StoreWriteFailure : public ::testing::Test {
protected:
    void SetUp() override {
        full = mounted("TSN_FULL_DIR");
        readonly = mounted("TSN_READONLY_DIR");
        if (full.empty() || readonly.empty()) GTEST_SKIP() << "needs the mounts of write_failures.sh";
    }
    fs::path full, readonly;
};

}  // namespace

TEST_F(StoreWriteFailure, ReadOnlyFolderKeepsThePreviousValue) {
    const fs::path f = readonly / "settings.json";
    const std::string before = read_text(f);  // written by the script before the remount
    auto s = ta::load_store(f);
    ASSERT_EQ(ta::store_health(*s), ta::StoreHealth::Healthy);
    EXPECT_EQ(ta::save_store(*s, "app_settings", 2), "Failed to save: Read-only file system");
    EXPECT_EQ(ta::save_store(*s, "new_key", 1), "Failed to save: Read-only file system");
    // The outer dereference opens the result of the read, the inner one the optional value. The
    // refused save must leave the old 1 in memory, and new_key must stay absent.
    EXPECT_EQ(**ta::read_store_key(*s, "app_settings"), 1);
    EXPECT_FALSE(*ta::read_store_key(*s, "new_key"));
    EXPECT_EQ(read_text(f), before);
    EXPECT_TRUE(files_starting(readonly, "settings.json.tmp").empty());
}

TEST_F(StoreWriteFailure, FullDiskUndoesTheSaveAndLeavesNoTemporaryFile) {
    const fs::path f = full / "soundboard.json";
    auto s = ta::load_store(f);
    // This first save has to succeed: it provides the value and the file that the failed save must
    // fall back to.
    ASSERT_FALSE(ta::save_store(*s, "pads", Value{{"sounds", Value::object()}}));
    const std::string before = read_text(f);
    fill(full, 4096);
    // 64 KiB cannot fit into the roughly 4 KiB that fill() left.
    const auto error = ta::save_store(*s, "pads", std::string(64 * 1024, 'p'));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "Failed to save: No space left on device");
    EXPECT_EQ(**ta::read_store_key(*s, "pads"), (Value{{"sounds", Value::object()}}));
    EXPECT_EQ(read_text(f), before);
    EXPECT_TRUE(files_starting(full, "soundboard.json.tmp").empty());
    EXPECT_TRUE(files_starting(full, "soundboard.json.bak.tmp").empty());
    fs::remove(full / "filler");
}

TEST_F(StoreWriteFailure, ResetThatCannotCopyTheFileAsideKeepsIt) {
    const fs::path f = full / "settings.json";
    // An object that is never closed, padded to 48 KiB so that a copy needs far more room than is
    // left.
    const std::string broken = "{" + std::string(48 * 1024, ' ');  // does not parse
    write_text(f, broken);
    fill(full, 4096);  // room for a name, not for a copy
    auto s = ta::load_store(f);  // its own copy aside fails too: logged, ignored
    ASSERT_EQ(ta::store_health(*s), ta::StoreHealth::Damaged);
    auto reset = ta::reset_store(*s);
    // A reset must not give up the only copy of the user's data: when the copy aside fails, the
    // store stays damaged, the file stays as it was and no partial copy remains.
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), "No space left on device");
    EXPECT_EQ(ta::store_health(*s), ta::StoreHealth::Damaged);
    EXPECT_EQ(read_text(f), broken);
    EXPECT_TRUE(files_starting(full, "settings.json.corrupt-").empty());
    fs::remove(full / "filler");
    fs::remove(f);
}

TEST_F(StoreWriteFailure, KeyValueStoreKeepsAValueWhoseSaveFailed) {
    auto s = tsn::platform::KeyValueStore::open_path(readonly / "install.json");
    // Unlike a durable store, this one keeps the new value in memory after a failed save, and its
    // error has no "Failed to save" prefix.
    EXPECT_EQ(s->set_and_save("install_id", "id-1"), "Read-only file system");
    // Opening the path again gives the shared instance, so the value comes from memory although it
    // never reached the disk.
    EXPECT_EQ(*tsn::platform::KeyValueStore::open_path(readonly / "install.json")->get("install_id"), "id-1");
}
