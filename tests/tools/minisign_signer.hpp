#pragma once
// A minisign key pair and its files in their own text form: the public-key file, and signature
// files with a trusted comment, for the updater's tests and fuzz target.
//
//     const minisign_test::Signer signer;            // a fresh key pair (Signer(7): one from a seed)
//     verify_minisign(data, signer.sign(data), signer.public_key_file());

#include <sodium.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace minisign_test {

inline std::string b64(const std::vector<std::uint8_t>& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}
inline std::string b64(std::string_view text) { return b64(std::vector<std::uint8_t>(text.begin(), text.end())); }

struct Signer {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    Signer() {
        init();
        crypto_sign_keypair(pk, sk);
    }
    // The same key pair every run: a seed whose first byte is `seed`, the rest zero.
    explicit Signer(unsigned char seed) {
        init();
        unsigned char bytes[crypto_sign_SEEDBYTES] = {seed};
        crypto_sign_seed_keypair(pk, sk, bytes);
    }

    std::string public_key_file() const {
        std::vector<std::uint8_t> raw{'E', 'd'};
        raw.insert(raw.end(), id, id + 8);
        raw.insert(raw.end(), pk, pk + sizeof pk);
        return "untrusted comment: minisign public key\n" + b64(raw) + "\n";
    }

    // A prehashed ("ED") signature of `data` with the trusted comment of a release.
    std::string sign(std::string_view data) const {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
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
        return "untrusted comment: signature\n" + b64(line) + "\ntrusted comment: " + comment + "\n" +
               b64(std::vector<std::uint8_t>(global, global + sizeof global)) + "\n";
    }

private:
    static void init() {
        if (sodium_init() < 0) throw std::runtime_error("sodium did not initialise");
    }
};

}  // namespace minisign_test
