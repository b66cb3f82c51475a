#pragma once
// Answers of the sound file commands, and the per-path items of their batch forms.

#include "records/codec.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace tsn::records {

struct SoundFileInfo {
    std::string id;
    std::string name;
    std::string path;
    double duration = 0;  // seconds; written as null when not finite
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;

    bool operator==(const SoundFileInfo&) const = default;
};

template <>
struct Record<SoundFileInfo> {
    static constexpr std::string_view name = "SoundFileInfo";
    static auto fields() {
        using S = SoundFileInfo;
        return std::make_tuple(required("id", &S::id), required("name", &S::name), required("path", &S::path),
                               required("duration", &S::duration), required("sample_rate", &S::sample_rate),
                               required("channels", &S::channels));
    }
};

struct ImportedSound {
    std::string hash;  // lower-case hex SHA-256 of the file; becomes the sound's id
    std::string name;
    std::string path;
    double duration = 0;
    // The file's own duration, given only when the decode came out far shorter (a cut file).
    std::optional<double> stated_duration{};

    bool operator==(const ImportedSound&) const = default;
};

template <>
struct Record<ImportedSound> {
    static constexpr std::string_view name = "ImportedSound";
    static auto fields() {
        using S = ImportedSound;
        return std::make_tuple(required("hash", &S::hash), required("name", &S::name), required("path", &S::path),
                               required("duration", &S::duration),
                               omit_when_absent(optional("statedDuration", &S::stated_duration)));
    }
};

// A pad sound the engine is playing (not one fading out after a stop), for a page that comes
// back after its web process ended.
struct PlayingSound {
    std::string id;
    std::uint64_t generation = 0;
    double elapsed_ms = 0;  // output time since it began, at its speed

    bool operator==(const PlayingSound&) const = default;
};

template <>
struct Record<PlayingSound> {
    static constexpr std::string_view name = "PlayingSound";
    static auto fields() {
        using S = PlayingSound;
        return std::make_tuple(required("id", &S::id), required("generation", &S::generation),
                               required("elapsedMs", &S::elapsed_ms));
    }
};

// One item of a batch answer: {"Ok": record} or {"Err": "error text"}.
template <class T>
struct FileResult {
    std::variant<T, std::string> value;

    static FileResult ok(T v) { return FileResult{std::variant<T, std::string>(std::in_place_index<0>, std::move(v))}; }
    static FileResult err(std::string e) {
        return FileResult{std::variant<T, std::string>(std::in_place_index<1>, std::move(e))};
    }
    bool is_ok() const { return value.index() == 0; }
};

template <class T>
struct Codec<FileResult<T>> {
    static void write_text(std::string& out, const FileResult<T>& r) {
        if (const T* v = std::get_if<0>(&r.value)) {
            out += "{\"Ok\":";
            Codec<T>::write_text(out, *v);
        } else {
            out += "{\"Err\":";
            json::append_string(out, std::get<1>(r.value));
        }
        out.push_back('}');
    }
    static json::Value to_value(const FileResult<T>& r) {
        json::Value obj = json::Value::object();
        if (const T* v = std::get_if<0>(&r.value)) obj["Ok"] = Codec<T>::to_value(*v);
        else obj["Err"] = std::get<1>(r.value);
        return obj;
    }
};

}  // namespace tsn::records
