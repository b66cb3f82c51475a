// The minisign signature and public-key readers. The first byte picks what the rest is: 0 a
// signature file checked with a fixed key, 1 a public-key file checked against a fixed good
// signature, anything else the Base64 public key of the updater's settings.
//
// TSN_FUZZ_WRITE_SEEDS=<folder> writes a good signature and key as seeds and exits.
#include "application/updates/app_updater.hpp"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string b64(const std::vector<std::uint8_t>& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

struct Fixed {
    std::vector<std::uint8_t> data{'u', 'p', 'd', 'a', 't', 'e'};
    std::string key_file;
    std::string signature_file;

    Fixed() {
        if (sodium_init() < 0) std::abort();
        unsigned char seed[crypto_sign_SEEDBYTES] = {7};
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_seed_keypair(pk, sk, seed);
        const std::uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::vector<std::uint8_t> key{'E', 'd'};
        key.insert(key.end(), id, id + 8);
        key.insert(key.end(), pk, pk + sizeof pk);
        key_file = "untrusted comment: minisign public key\n" + b64(key) + "\n";

        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
        std::vector<std::uint8_t> line{'E', 'D'};
        line.insert(line.end(), id, id + 8);
        line.insert(line.end(), sig, sig + sizeof sig);
        const std::string comment = "timestamp:1700000000\tfile:app";
        std::vector<std::uint8_t> global_msg(sig, sig + sizeof sig);
        global_msg.insert(global_msg.end(), comment.begin(), comment.end());
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, global_msg.data(), global_msg.size(), sk);
        signature_file = "untrusted comment: signature\n" + b64(line) + "\ntrusted comment: " + comment + "\n" +
                         b64(std::vector<std::uint8_t>(global, global + sizeof global)) + "\n";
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
