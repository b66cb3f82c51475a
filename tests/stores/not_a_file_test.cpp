// Store files that are not files: a FIFO, a device, a huge file. Each is refused at once with
// the store's usual message, and a save puts a real file in its place.
#include "application/stores/durable_store.hpp"
#include "platform/store/durable_file.hpp"
#include "platform/store/key_value_store.hpp"

#include "store_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace fs = std::filesystem;
using tsn::json::Value;
using tsn::test::read_text;
using tsn::test::write_text;

namespace {

class NotAFile : public tsn::test::ScratchDir {
protected:
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* error;
    };
    std::vector<Case> cases() const {
        return {
            {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "Not a regular file"},
            {"zero-link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "Not a regular file"},
            {"sparse-2GiB",
             [](const fs::path& p) {
                 write_text(p, "{");
                 fs::resize_file(p, std::uintmax_t{2} << 30);
             },
             "File too large"},
            {"folder", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory"},
        };
    }
};

// Reads in well under a second, whatever the file.
template <class F>
auto quickly(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    auto out = f();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    return out;
}


TEST_F(NotAFile, ReadsAreRefusedAtOnceWithTheReason) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / c.name;
        c.make(p);
        const auto read = quickly([&] { return tsn::platform::read_file(p); });
        EXPECT_FALSE(read.bytes);
        EXPECT_FALSE(read.missing);
        EXPECT_EQ(read.error, c.error);
    }
    // A link the user made to a real file is read through, up to the cap.
    write_text(dir / "real.json", "{\"k\": 1}");
    fs::create_symlink(dir / "real.json", dir / "link.json");
    EXPECT_EQ(tsn::platform::read_file(dir / "link.json").bytes.value_or(""), "{\"k\": 1}");
    EXPECT_EQ(tsn::platform::read_file(dir / "real.json", 8).bytes.value_or(""), "{\"k\": 1}");
    EXPECT_EQ(tsn::platform::read_file(dir / "real.json", 7).error, "File too large");
}

TEST_F(NotAFile, DurableStoresOpenDamagedAndKeepTheFile) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / (std::string(c.name) + ".json");
        c.make(p);
        write_text(tsn::platform::with_suffix(p, ".bak"), "{\"k\": 1}");
        auto store = quickly([&] { return tsn::stores::load_store(p); });
        EXPECT_EQ(tsn::stores::store_health(*store), tsn::stores::StoreHealth::Damaged);
        EXPECT_EQ(tsn::stores::save_store(*store, "k", 2).value_or(""), tsn::stores::store_damaged_error(*store));
        EXPECT_TRUE(fs::exists(fs::symlink_status(p)));  // nothing of the user's is removed
    }
}

TEST_F(NotAFile, KeyValueStoresOpenEmptyAndASaveWritesARealFile) {
    for (const auto& c : cases()) {
        if (std::string(c.name) == "folder") continue;  // a folder cannot be moved aside by a file's save
        SCOPED_TRACE(c.name);
        const fs::path p = dir / (std::string(c.name) + ".json");
        c.make(p);
        auto store = quickly([&] { return tsn::platform::KeyValueStore::open_path(p); });
        EXPECT_FALSE(store->get("k"));
        EXPECT_EQ(quickly([&] { return store->set_and_save("k", 1); }), std::nullopt);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
        EXPECT_EQ(read_text(p), "{\n  \"k\": 1\n}");
        EXPECT_EQ(tsn::test::files_starting(dir, p.filename().string() + ".corrupt-").size(), 1u);
    }
}

}  // namespace
