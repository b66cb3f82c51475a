/*
 * Holds the results of two checks, each a yes/no flag with optional details, and turns them into
 * JSON text. The `Record` specializations list the JSON keys, and the inline functions at the end
 * hand the structs to `to_text`. The specializations have to stay above those functions, since C++
 * requires them before their first use.
 */
#pragma once
// Answers of the application update check and the virtual cable check.

#include "records/codec.hpp"

#include <optional>
#include <string>

namespace tsn::records {

// Nothing here ties the texts to the flag, so whoever fills the answer has to keep them in step.
struct UpdateCheckDto {
    bool available = false;
    std::optional<std::string> version;  // the offered version
    std::optional<std::string> body;     // its release notes

    bool operator==(const UpdateCheckDto&) const = default;
};
using UpdateCheck = UpdateCheckDto;

// By default it says not installed and names no device.
struct CableCheckDto {
    bool installed = false;
    std::optional<std::string> device_name;

    bool operator==(const CableCheckDto&) const = default;
};
using VbCableCheck = CableCheckDto;

template <>
struct Record<UpdateCheckDto> {
    static constexpr std::string_view name = "UpdateCheckDto";
    static auto fields() {
        using S = UpdateCheckDto;
        return std::make_tuple(required("available", &S::available), optional("version", &S::version),
                               optional("body", &S::body));
    }
};

template <>
struct Record<CableCheckDto> {
    static constexpr std::string_view name = "CableCheckDto";
    static auto fields() {
        using S = CableCheckDto;
        return std::make_tuple(required("installed", &S::installed), optional("device_name", &S::device_name));
    }
};

inline std::string update_check_to_json(const UpdateCheckDto& u) { return to_text(u); }
inline std::string vb_cable_check_to_json(const CableCheckDto& c) { return to_text(c); }

}  // namespace tsn::records
