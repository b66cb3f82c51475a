// The minisign signature and public-key readers. The first byte picks what the rest is: 0 a
// signature file checked with a fixed key, 1 a public-key file checked against a fixed good
// signature, anything else the Base64 public key of the updater's settings.
//
// TSN_FUZZ_WRITE_SEEDS=<folder> writes a good signature and key as seeds and exits.
#include "application/updates/app_updater.hpp"

#include "tools/minisign_signer.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using minisign_test::b64;

struct Fixed {
    std::vector<std::uint8_t> data{'u', 'p', 'd', 'a', 't', 'e'};
    std::string key_file;
    std::string signature_file;

    Fixed() {
        const minisign_test::Signer signer(7);
        key_file = signer.public_key_file();
        signature_file = signer.sign(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        if (tsn::updates::verify_minisign(data, signature_file, key_file)) std::abort();
    }
};

const Fixed& fixed() {
    static const Fixed f;
    return f;
}

void write_seed(const std::string& path, char mode, const std::string& text) {
    std::ofstream(path, std::ios::binary) << mode << text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("TSN_FUZZ_WRITE_SEEDS")) {
        const std::string d(dir);
        write_seed(d + "/signature", '\0', fixed().signature_file);
        write_seed(d + "/public-key", '\1', fixed().key_file);
        const std::string& k = fixed().key_file;
        write_seed(d + "/settings-key", '\2', b64(std::vector<std::uint8_t>(k.begin(), k.end())));
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Fixed& f = fixed();
    if (data[0] == 0) {
        (void)tsn::updates::verify_minisign(f.data, text, f.key_file);
    } else if (data[0] == 1) {
        (void)tsn::updates::verify_minisign(f.data, f.signature_file, text);
    } else {
        tsn::updates::UpdaterSettings settings;
        settings.endpoints = {"http://127.0.0.1:9/update.json"};
        settings.pubkey = std::string(text);
        settings.current_version = "1.0.0";
        (void)tsn::updates::Updater::create(std::move(settings));
    }
    return 0;
}
