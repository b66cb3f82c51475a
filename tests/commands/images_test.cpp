// The pad picture commands and the names that pads refer to.
#include "command_fixture.hpp"

#include <chrono>
#include <regex>
#include <sys/stat.h>

namespace commands_test {
namespace {

using tsn::images::referenced_image_names;
using Names = std::set<std::string>;

std::string save_args(const std::string& pad, const std::string& bytes, const std::string& ext) {
    return R"({"padId":)" + Value(pad).dump() + R"(,"imageData":)" + bytes + R"(,"extension":)" + Value(ext).dump() +
           "}";
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

void touch(const fs::path& path, std::chrono::seconds age) {
    tsn::sound::testing::write_text(path, "x");
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(PadImages, SaveWritesTheNewPictureThenRemovesTheOthers) {
    CommandFixture f;
    const fs::path images = f.data / "images";
    const std::string name = f.value_of("save_pad_image", save_args("p1", "[1,2,3]", ".png"));
    EXPECT_TRUE(std::regex_match(name, std::regex("p1-[0-9a-f]{8}\\.png"))) << name;
    EXPECT_EQ(f.value_of("save_pad_image", save_args("p1", "[1,2,3]", "png")), name);  // same bytes, same name
    EXPECT_EQ(tsn::sound::testing::read_bytes(images / name), (std::vector<std::uint8_t>{1, 2, 3}));

    touch(images / "p1-aaaabbbb.jpg", std::chrono::seconds(0));
    touch(images / "p10-aaaabbbb.jpg", std::chrono::seconds(0));
    const std::string upper = f.value_of("save_pad_image", save_args("p1", "[4]", "PNG"));
    EXPECT_EQ(upper.substr(upper.size() - 4), ".PNG");
    EXPECT_EQ(listing(images), (std::vector<std::string>{"p1" + upper.substr(2), "p10-aaaabbbb.jpg"}));
}

TEST(PadImages, SaveRefusesNamesThatLeaveTheFolderAndOtherFormats) {
    CommandFixture f;
    for (const auto& [pad, ext] : std::vector<std::pair<std::string, std::string>>{
             {"../p1", "png"}, {"p\\1", "png"}, {"c:p1", "png"}, {"p1", "/png"}, {"p1", "p:ng"}})
        EXPECT_NE(f.error_of("save_pad_image", save_args(pad, "[1]", ext)), "") << pad << " " << ext;
    for (const char* ext : {"bmp", "svg", "", "png.exe"})
        EXPECT_EQ(f.error_of("save_pad_image", save_args("p1", "[1]", ext)),
                  "Invalid image format. Use JPG, PNG, WebP, or GIF.")
            << ext;
    for (const char* ext : {"jpg", "JPEG", "webp", "gif"})
        EXPECT_TRUE(f.call("save_pad_image", save_args("p1", "[1]", ext)).ok) << ext;
    EXPECT_EQ(listing(f.home.path()), std::vector<std::string>{"com.tessarindo.app"});  // nothing escaped
    EXPECT_EQ(listing(f.data / "images").size(), 1u);
}

TEST(PadImages, ReadChecksTheEndingAndTheSizeFirst) {
    CommandFixture f;
    const fs::path dir = f.home.path();
    tsn::sound::testing::write_bytes(dir / "a.JPG", {7, 8});
    tsn::sound::testing::write_text(dir / "a.bmp", "x");
    tsn::sound::testing::write_text(dir / "a.jpg.txt", "x");
    EXPECT_EQ(f.call("read_image_file", R"({"path":)" + Value((dir / "a.JPG").string()).dump() + "}").json, "[7,8]");
    for (const char* bad : {"a.bmp", "a.jpg.txt", "gif"})
        EXPECT_EQ(f.error_of("read_image_file", R"({"path":)" + Value((dir / bad).string()).dump() + "}"),
                  "Invalid image format. Use JPG, PNG, WebP, or GIF.")
            << bad;
    EXPECT_EQ(f.error_of("read_image_file", R"({"path":"/nowhere/x.png"})").rfind("Failed to read image: ", 0), 0u);

    const fs::path limit = dir / "limit.png", over = dir / "over.png";
    tsn::sound::testing::write_text(limit, "");
    fs::resize_file(limit, tsn::images::kMaxImageBytes);
    tsn::sound::testing::write_text(over, "");
    fs::resize_file(over, tsn::images::kMaxImageBytes + 1);
    const auto at_limit = f.call("read_image_file", R"({"path":)" + Value(limit.string()).dump() + "}");
    ASSERT_TRUE(at_limit.ok);
    EXPECT_EQ(Value::parse(at_limit.json).size(), tsn::images::kMaxImageBytes);
    EXPECT_EQ(f.error_of("read_image_file", R"({"path":)" + Value(over.string()).dump() + "}"),
              "Image too large. Maximum size is 10MB.");
}

TEST(PadImages, ReadRefusesWhatIsNotARegularFile) {
    CommandFixture f;
    const fs::path dir = f.home.path();
    ASSERT_EQ(::mkfifo((dir / "f.png").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.png");
    fs::create_directories(dir / "folder.png");
    for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
             {"f.png", "Not a regular file"}, {"zero.png", "Not a regular file"}, {"folder.png", "Is a directory"}})
        EXPECT_EQ(f.error_of("read_image_file", R"({"path":)" + Value((dir / name).string()).dump() + "}"),
                  "Failed to read image: " + why)
            << name;
}

TEST(PadImages, DeleteRemovesEveryPictureOfThePad) {
    CommandFixture f;
    EXPECT_EQ(f.call("delete_pad_image", R"({"padId":"p1"})").json, "null");  // no folder yet
    const fs::path images = f.data / "images";
    fs::create_directories(images);
    for (const char* n : {"p1-aaaabbbb.png", "p1-x-aaaabbbb.png", "p10-aaaabbbb.png", "p1.aaaabbbb.png"})
        touch(images / n, std::chrono::seconds(0));
    EXPECT_EQ(f.call("delete_pad_image", R"({"padId":"p1"})").json, "null");
    EXPECT_EQ(listing(images), (std::vector<std::string>{"p1.aaaabbbb.png", "p10-aaaabbbb.png"}));
}

TEST(PadImages, ReferencedNames) {
    EXPECT_EQ(referenced_image_names(std::nullopt), std::nullopt);
    EXPECT_EQ(referenced_image_names(Value::parse(R"({"sounds":{}})")), Names{});
    EXPECT_EQ(referenced_image_names(Value::parse(R"({"sounds":[]})")), std::nullopt);
    EXPECT_EQ(referenced_image_names(Value::parse("3")), std::nullopt);
    EXPECT_EQ(referenced_image_names(Value::parse(R"({"sounds":{
        "a":{"image":{"localPath":"a.png","originalUrl":"x"}}, "b":{"image":{"localPath":"a.png"}},
        "c":{"image":null}, "d":{"image":{"localPath":3}}, "e":{}, "f":{"image":{"localPath":"f.gif"}}}})")),
              (Names{"a.png", "f.gif"}));
    EXPECT_EQ(referenced_image_names(Value::parse(R"([{"image":{"localPath":"old.png"}},{"sound":{}}])")),
              Names{"old.png"});
}

TEST(PadImages, CleanupRemovesOldUnreferencedFilesOnly) {
    {
        CommandFixture f({}, false);
        EXPECT_EQ(f.call("cleanup_orphaned_images").json, "0");  // no folder: the store is not read
    }
    CommandFixture f;
    const fs::path images = f.data / "images";
    fs::create_directories(images);
    using std::chrono::seconds;
    touch(images / "kept.png", seconds(7200));
    touch(images / "old.png", seconds(3601));
    touch(images / "young.png", seconds(3500));
    touch(images / "future.png", seconds(-600));
    EXPECT_EQ(f.call("cleanup_orphaned_images").json, "0");  // pads never saved: everything stays
    EXPECT_EQ(listing(images).size(), 4u);

    ASSERT_TRUE(f.call("save_soundboard", R"({"pads":{"sounds":{"s":{"image":{"localPath":"kept.png"}}}}})").ok);
    EXPECT_EQ(f.call("cleanup_orphaned_images").json, "1");
    EXPECT_EQ(listing(images), (std::vector<std::string>{"future.png", "kept.png", "young.png"}));
    ASSERT_TRUE(f.call("save_soundboard", R"({"pads":{"sounds":{}}})").ok);
    EXPECT_EQ(f.call("cleanup_orphaned_images").json, "1");  // no picture in use: old files go
    EXPECT_EQ(listing(images), (std::vector<std::string>{"future.png", "young.png"}));

    CommandFixture g;  // a fresh registry reads the broken file
    fs::create_directories(g.data / "images");
    g.write_file("soundboard.json", "{ broken");
    EXPECT_EQ(g.error_of("cleanup_orphaned_images"), "store_damaged: soundboard.json");
}

}  // namespace
}  // namespace commands_test
