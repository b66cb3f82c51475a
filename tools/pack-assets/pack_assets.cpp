// Packs a built web folder into the program: every file Brotli-compressed into one blob that an
// assembly file pulls in with .incbin, a C++ table of paths, offsets and script hashes, and a
// depfile naming every input so Ninja repacks when a file changes, appears or goes.
//
//   tsn-pack-assets <folder> <out-dir> <symbol>
//     writes <symbol>.bin, <symbol>.S, <symbol>_table.cpp and <symbol>.d in <out-dir>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Packed {
    std::string key;  // "/index.html"
    std::size_t offset = 0, size = 0, original = 0;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
    // Keep the old file (and its time stamp) when nothing changed, so dependants do not rebuild.
    if (fs::exists(p)) {
        try {
            if (read_file(p) == text) return;
        } catch (...) {
        }
    }
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string brotli(const std::string& in) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0) size = in.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli failed");
    out.resize(size);
    return out;
}

// "'sha256-<base64>'"
std::string hash_source(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

bool ends_with(const std::string& s, const char* suffix) {
    std::string x(suffix);
    return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Hashes of the inline scripts of an HTML page (script elements without a src attribute).
std::vector<std::string> inline_script_hashes(const std::string& html) {
    std::vector<std::string> out;
    std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        std::size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string tag = low.substr(pos, tag_end - pos);
        std::size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool has_src = tag.find(" src=") != std::string::npos || tag.find(" src ") != std::string::npos;
        bool json_data = tag.find("application/json") != std::string::npos || tag.find("importmap") != std::string::npos;
        if (!has_src && !json_data) {
            std::string body = html.substr(tag_end + 1, close - tag_end - 1);
            if (!body.empty()) out.push_back(hash_source(body));
        }
        pos = close;
    }
    return out;
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string depfile_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == ' ' || c == '#' || c == '\\') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tsn-pack-assets <folder> <out-dir> <symbol>\n";
        return 2;
    }
    try {
        const fs::path folder = fs::absolute(argv[1]);
        const fs::path out_dir = fs::absolute(argv[2]);
        const std::string symbol = argv[3];
        fs::create_directories(out_dir);

        std::vector<fs::path> files, dirs{folder};
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory()) dirs.push_back(it->path());
            else if (it->is_regular_file()) files.push_back(it->path());
        }
        std::vector<Packed> table;
        std::vector<std::string> script_hashes;
        std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
        std::string blob;
        for (const auto& file : files) {
            std::string key = "/" + fs::relative(file, folder).generic_string();
            std::string bytes = read_file(file);
            std::string packed = brotli(bytes);
            while (blob.size() % 4) blob.push_back('\0');
            table.push_back({key, blob.size(), packed.size(), bytes.size()});
            blob += packed;
            std::string low = lower(key);
            if (ends_with(low, ".js") || ends_with(low, ".mjs")) script_hashes.push_back(hash_source(bytes));
            if (ends_with(low, ".html") || ends_with(low, ".htm")) page_hashes.emplace_back(key, inline_script_hashes(bytes));
        }
        std::sort(table.begin(), table.end(), [](const Packed& a, const Packed& b) { return a.key < b.key; });
        std::sort(script_hashes.begin(), script_hashes.end());
        std::sort(page_hashes.begin(), page_hashes.end());

        const fs::path bin = out_dir / (symbol + ".bin");
        write_file(bin, blob);

        std::ostringstream s;
        s << "# Generated by tsn-pack-assets from " << folder.generic_string() << "\n"
          << "    .section .rodata\n    .balign 16\n    .global " << symbol << "_data\n"
          << symbol << "_data:\n    .incbin \"" << bin.generic_string() << "\"\n"
          << "    .byte 0\n    .section .note.GNU-stack,\"\",@progbits\n";
        write_file(out_dir / (symbol + ".S"), s.str());

        std::ostringstream c;
        c << "// Generated by tsn-pack-assets; do not edit.\n#include \"platform/desktop/packed_assets.hpp\"\n\n"
          << "extern \"C\" const unsigned char " << symbol << "_data[];\n\nnamespace {\n"
          << "using tsn::desktop::PackedFile;\nusing tsn::desktop::PageHashes;\n"
          << "constexpr PackedFile kFiles[] = {\n";
        for (const auto& e : table)
            c << "    {" << cpp_string(e.key) << ", " << e.offset << "u, " << e.size << "u, " << e.original << "u},\n";
        if (table.empty()) c << "    {\"\", 0u, 0u, 0u},\n";
        c << "};\nconstexpr std::string_view kScriptHashes[] = {\n";
        for (const auto& h : script_hashes) c << "    " << cpp_string(h) << ",\n";
        c << "    \"\"};\n";
        for (std::size_t i = 0; i < page_hashes.size(); ++i) {
            c << "constexpr std::string_view kPage" << i << "[] = {";
            for (const auto& h : page_hashes[i].second) c << cpp_string(h) << ", ";
            c << "\"\"};\n";
        }
        c << "constexpr PageHashes kPages[] = {\n";
        for (std::size_t i = 0; i < page_hashes.size(); ++i)
            c << "    {" << cpp_string(page_hashes[i].first) << ", {kPage" << i << ", " << page_hashes[i].second.size()
              << "}},\n";
        if (page_hashes.empty()) c << "    {\"\", {}},\n";
        c << "};\n}  // namespace\n\nconst tsn::desktop::PackedTable& " << symbol << "_table() {\n"
          << "    static const tsn::desktop::PackedTable table{\n        " << symbol << "_data,\n"
          << "        {kFiles, " << table.size() << "},\n        {kScriptHashes, " << script_hashes.size() << "},\n"
          << "        {kPages, " << page_hashes.size() << "}};\n    return table;\n}\n";
        write_file(out_dir / (symbol + "_table.cpp"), c.str());

        // Directories are listed too: their time stamps change when files are added or removed.
        std::ostringstream d;
        d << depfile_escape((out_dir / (symbol + "_table.cpp")).generic_string()) << ":";
        for (const auto& p : dirs) d << " \\\n  " << depfile_escape(p.generic_string());
        for (const auto& p : files) d << " \\\n  " << depfile_escape(p.generic_string());
        d << "\n";
        std::ofstream(out_dir / (symbol + ".d"), std::ios::trunc) << d.str();
    } catch (const std::exception& e) {
        std::cerr << "tsn-pack-assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
