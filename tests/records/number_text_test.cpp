// Number text and the pretty layout, checked against Python's json module and numpy's float32 text.
#include "json/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <bit>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

namespace {

using tsn::json::f32_text;
using tsn::json::f64_text;

TEST(NumberText, KnownCases) {
    // The flag picks the width, since the shortest text that reads back to the same number depends
    // on it.
    struct Case { double value; bool single; const char* text; };
    // 0.8f prints as 0.8 at its own width, but widened to double it needs 0.800000011920929. The
    // other cases pin the layout: 1e15 is still fixed while 1e16 is scientific, 0.0001 is fixed
    // while 1.5e-5 is not, and exponents have at least two digits.
    const Case cases[] = {
        {0.8, true, "0.8"},
        {static_cast<double>(0.8f), false, "0.800000011920929"},
        {static_cast<double>(0.1f), false, "0.10000000149011612"},
        {1.0, true, "1.0"},
        {1.0, false, "1.0"},
        {48000.0, false, "48000.0"},
        {-0.0, false, "-0.0"},
        {1e16, false, "1e+16"},
        {1e15, false, "1000000000000000.0"},
        {1.5e-5, false, "1.5e-05"},
        {0.0001, false, "0.0001"},
        {1.7e300, false, "1.7e+300"},
        {123.456, false, "123.456"},
    };
    for (const auto& c : cases) {
        const std::string got = c.single ? f32_text(static_cast<float>(c.value)) : f64_text(c.value);
        EXPECT_EQ(got, c.text) << c.value;
    }
}

TEST(NumberText, NonFiniteIsNull) {
    EXPECT_EQ(f32_text(std::numeric_limits<float>::quiet_NaN()), "null");
    EXPECT_EQ(f64_text(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(f64_text(-std::numeric_limits<double>::infinity()), "null");
    // The document writer has to follow the same rule as the two number functions, as a bare NaN
    // would make the output invalid JSON.
    EXPECT_EQ(tsn::json::write_compact(tsn::json::Value(std::nan(""))), "null");
}

// Returns what the command prints, read in chunks until the pipe ends. If the pipe cannot be
// opened the text is empty, and the exit status is not passed on, so callers judge by the output.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

std::filesystem::path scratch(const char* name) {
    // The process id keeps test processes running side by side from overwriting each other's
    // files. This builds the path and creates nothing.
    return std::filesystem::temp_directory_path() / (std::string("tsn-records-") + name + "-" + std::to_string(getpid()));
}

// Random bit patterns of both widths: our text must equal numpy's float32 text and Python's repr.
TEST(NumberText, MatchesPythonAndNumpy) {
    // The fixed seed gives the same numbers on each run, so a mismatch can be reproduced.
    std::mt19937_64 rng(20261215);
    const auto path = scratch("numbers");
    {
        // The inner block closes the stream, and so flushes it, before Python opens the file.
        std::ofstream f(path);
        for (int i = 0; i < 4000; ++i) {
            std::uint32_t b32 = static_cast<std::uint32_t>(rng());
            float x;
            std::memcpy(&x, &b32, 4);
            // The bit pattern goes along with the text so that Python rebuilds the exact value.
            // Numbers that are not finite are skipped, because they print as null here but as nan
            // or inf there.
            if (std::isfinite(x)) f << "f " << b32 << ' ' << f32_text(x) << '\n';
            std::uint64_t b64 = rng();
            double d;
            std::memcpy(&d, &b64, 8);
            if (std::isfinite(d)) f << "d " << b64 << ' ' << f64_text(d) << '\n';
            // Values of everyday size, where the fixed/scientific switch lies.
            const double everyday = std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 80) - 40);
            f << "d " << std::bit_cast<std::uint64_t>(everyday) << ' ' << f64_text(everyday) << '\n';
            // The value has at most 20 significant bits, which fit a float, so the conversion is
            // exact and both widths are tested on the same number.
            const float small = static_cast<float>(everyday);
            f << "f " << std::bit_cast<std::uint32_t>(small) << ' ' << f32_text(small) << '\n';
        }
    }
    // The script compares each line with its own text for the value and prints up to nine
    // mismatches. The closing "checked" line appears only if it got through the whole file.
    const char* script = R"PY(
import struct, sys, numpy as np
bad = 0
for line in open(sys.argv[1]):
    kind, bits, text = line.split()
    if kind == 'f':
        ref = str(np.float32(struct.unpack('<f', struct.pack('<I', int(bits)))[0]))
    else:
        ref = repr(struct.unpack('<d', struct.pack('<Q', int(bits)))[0])
    if ref != text:
        bad += 1
        if bad < 10: print('MISMATCH', kind, bits, text, ref)
print('checked', 'bad=%d' % bad)
)PY";
    const auto script_path = scratch("numbers.py");
    std::ofstream(script_path) << script;
    // Error output is merged in, so a Python failure such as a missing module shows up in the test
    // message.
    const std::string out = run("/usr/bin/python3 " + script_path.string() + " " + path.string() + " 2>&1");
    std::filesystem::remove(path);
    std::filesystem::remove(script_path);
    EXPECT_NE(out.find("checked bad=0"), std::string::npos) << out;
}

TEST(PrettyLayout, MatchesPythonIndentTwo) {
    // The keys are out of order on purpose, with empty containers, control characters and the
    // largest unsigned 64-bit integer among the values.
    const auto doc = tsn::json::Value::parse(R"({"z":{"b":[1,2,{"x":[]}],"a":{}},"a":"t\u00e9\n\u0001\"\\/","m":[],
        "n":null,"t":true,"f":-12,"u":18446744073709551615,"d":0.800000011920929})");
    const auto path = scratch("pretty.json");
    std::ofstream(path) << tsn::json::write_compact(doc);
    // Keys are sorted and non-ASCII text is left raw on the Python side, because the tree writer
    // does both.
    const std::string ref = run(
        "/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), indent=2, "
        "ensure_ascii=False, sort_keys=True))' " + path.string());
    std::filesystem::remove(path);
    EXPECT_EQ(tsn::json::write_pretty(doc), ref);
}

TEST(StringEscapes, OnlyQuoteBackslashAndControls) {
    EXPECT_EQ(tsn::json::write_compact(tsn::json::Value("a/\"\\\b\t\n\f\r\x01\x1f\x7f é")),
              "\"a/\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é\"");
}

}  // namespace
