/*
 * Converts C++ values to and from JSON through compile-time Codec specialisations, where the
 * codecs for containers, records and variants call the codecs of their parts. Input text or a
 * value tree is wrapped in a Node and passed down through nested read calls, which return false
 * and fill a ReadError on failure; the outermost function turns that into a Result. Writing
 * follows the same nesting, either appending to one shared string or building a json::Value. The
 * codecs keep no state. A type's Record, Enum or Tagged specialisation must be visible before its
 * Codec is first used, because traits select the codec.
 */
#pragma once
// Declarative JSON forms of records.
//
// A record type declares its fields once:
//
//   template <> struct tsn::records::Record<VoiceProcessingDto> {
//       static constexpr std::string_view name = "VoiceProcessingDto";
//       static auto fields() {
//           return std::make_tuple(
//               required("echo_cancellation", &VoiceProcessingDto::echo_cancellation),
//               lenient(required("voice_enhancement", &VoiceProcessingDto::voice_enhancement),
//                       VoiceEnhancement::Off),
//               ...);
//       }
//   };
//
// and then gets four operations:
//   to_text(r)        compact text, keys in declared order, 32-bit floats in their own shortest text
//   to_value(r)       value tree, keys in byte order, 32-bit floats widened to double
//   from_value<T>(v)  read from a value tree (keys visited in byte order)
//   from_text<T>(s)   read from JSON text (document order; repeated keys fail; errors carry the position)
//
// Plain enumerations specialise Enum<E> with their names; tagged enumerations (std::variant of
// records) specialise Tagged<V> with the `kind` names of the alternatives.
//
// A field may be left out when written: omit_when_absent (an empty optional) or omit_when_empty
// (an empty container). A record whose written form is derived from its value (a flag that
// follows another field, a clamped number) declares `static T written(const T&)`.

#include "json/json_text.hpp"
#include "records/node.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tsn::records {

// A value or the English text of why it could not be read.
template <class T>
class Result {
public:
    // Implicit, so that a function returning Result<T> can end with a plain return of the T it has
    // built.
    Result(T value) : value_(std::move(value)) {}  // NOLINT(implicit)
    // Failures are made by name rather than by a second constructor, because with T = std::string
    // a value and an error text would have the same type.
    static Result failure(std::string error) {
        Result r;
        r.error_ = std::move(error);
        return r;
    }
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    // The caller must test ok() first: on a failed Result the optional is empty and dereferencing
    // it is undefined. The same holds for the arrow operators and for value(), which unlike
    // std::optional::value() does not throw.
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    // Empty on success, so ok() is the test for failure, not this text.
    const std::string& error() const { return error_; }

private:
    // Private because it makes a Result with neither value nor error; failure() fills in the text
    // straight afterwards.
    Result() = default;
    std::optional<T> value_;
    std::string error_;
};

// The position is kept apart from the message so that from_text can append it while from_node
// returns the message alone.
struct ReadError {
    std::string message;
    std::optional<Pos> pos;
};

namespace detail {
// Returns false in every case, so a reader can record the error and leave in one return statement.
// The node passed as at decides which position is reported.
inline bool fail(ReadError& err, const Node& at, std::string message) {
    err.message = std::move(message);
    err.pos = at.pos();
    return false;
}
// For a node of the wrong kind, such as a string where a boolean is wanted. invalid_value below is
// for a node whose kind is accepted but whose content is not, such as 300 for a u8.
inline bool invalid_type(ReadError& err, const Node& at, std::string_view expected) {
    return fail(err, at, "invalid type: " + at.unexpected() + ", expected " + std::string(expected));
}
inline bool invalid_value(ReadError& err, const Node& at, std::string_view expected) {
    return fail(err, at, "invalid value: " + at.unexpected() + ", expected " + std::string(expected));
}
std::string expected_names(const std::string_view* names, std::size_t count);
}  // namespace detail

// ---- declarations to specialise ----

template <class T>
struct Record;  // name, fields()

// The names array serves both directions: enum_name searches it by value and enum_from_name by
// text, and the first match wins in each.
template <class E>
struct Enum;  // name, names: std::array<std::pair<E, std::string_view>, N>

// The order of tags must follow the order of the variant's alternatives, since tags[i] is written
// for index i and a tag found at i selects alternative i.
template <class V>
struct Tagged;  // name, tags: std::array<std::string_view, variant_size>

// Left undefined on purpose of selection: a type that no specialisation matches stops the build
// instead of failing at run time. The second parameter exists for the enable_if conditions further
// down.
template <class T, class = void>
struct Codec;

// The three traits below detect a specialisation by naming one of its members. For an
// unspecialised type that expression is ill-formed, so the partial specialisation drops out and
// false_type remains. The answer is fixed at first instantiation, so a later Record, Enum or
// Tagged specialisation would come too late.
template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Record<T>::name)>> : std::true_type {};

template <class T, class = void>
struct is_enum_def : std::false_type {};
template <class T>
struct is_enum_def<T, std::void_t<decltype(Enum<T>::names)>> : std::true_type {};

template <class T, class = void>
struct is_tagged : std::false_type {};
template <class T>
struct is_tagged<T, std::void_t<decltype(Tagged<T>::tags)>> : std::true_type {};

// ---- fields ----

enum class Presence : std::uint8_t {
    Required,  // missing key fails the read
    Optional,  // missing key gives absent (std::optional member); required in the array form
    Default,   // missing key (or array element) takes the default
};

// Describes one member of C by key and pointer to member. The helper functions fill the first
// three members by position, so their order here matters. M must be default constructible, because
// both fallback values exist even when unused. The key is a view, so its characters must outlive
// the definition; a string literal does.
template <class C, class M>
struct FieldDef {
    std::string_view key;
    M C::*member;
    Presence presence = Presence::Required;
    // Used when the key is missing, not when it is present with null: a null still goes to the
    // codec of M and fails there unless that codec accepts it.
    M fallback{};              // Presence::Default
    // Covers a value that is present but unreadable. A missing key is still settled by presence,
    // so a lenient required field must be there.
    bool is_lenient = false;   // a value that does not read takes `lenient_value`
    M lenient_value{};
    bool omit_when_absent = false;  // the writer leaves the key out when the optional is empty
    bool omit_when_empty = false;   // the writer leaves the key out when the container is empty
};

template <class C, class M>
FieldDef<C, M> required(std::string_view key, M C::*member) {
    return FieldDef<C, M>{key, member, Presence::Required};
}
template <class C, class M>
FieldDef<C, M> optional(std::string_view key, M C::*member) {
    return FieldDef<C, M>{key, member, Presence::Optional};
}
// V is deduced apart from M so that the default may be given in a convertible type, for example a
// string literal for a std::string member.
template <class C, class M, class V>
FieldDef<C, M> with_default(std::string_view key, M C::*member, V value) {
    FieldDef<C, M> f{key, member, Presence::Default};
    f.fallback = M(std::move(value));
    return f;
}
// Wraps another definition and returns the changed copy, so it can be nested with the omit helpers
// in either order without losing the presence already set.
template <class C, class M, class V>
FieldDef<C, M> lenient(FieldDef<C, M> f, V fallback) {
    f.is_lenient = true;
    f.lenient_value = M(std::move(fallback));
    return f;
}
template <class C, class M>
FieldDef<C, M> omit_when_absent(FieldDef<C, M> f) {
    f.omit_when_absent = true;
    return f;
}
template <class C, class M>
FieldDef<C, M> omit_when_empty(FieldDef<C, M> f) {
    f.omit_when_empty = true;
    return f;
}

namespace detail {
// Decides for both writers whether a key is skipped, so text and tree leave out the same fields.
// The requires tests let one template serve every member type: a flag set on a member without
// has_value() or empty() has no effect, while a std::string does have empty() and can be omitted.
template <class F, class M>
bool left_out(const F& f, const M& value) {
    if constexpr (requires { value.has_value(); }) {
        if (f.omit_when_absent && !value.has_value()) return true;
    }
    if constexpr (requires { value.empty(); }) {
        if (f.omit_when_empty && value.empty()) return true;
    }
    return false;
}
}  // namespace detail

// ---- scalar codecs ----

template <>
struct Codec<bool> {
    static constexpr std::string_view expecting = "a boolean";
    static bool read(const Node& n, bool& out, ReadError& err) {
        if (n.kind() != Kind::Bool) return detail::invalid_type(err, n, expecting);
        out = n.boolean();
        return true;
    }
    static void write_text(std::string& out, bool v) { out += v ? "true" : "false"; }
    static json::Value to_value(bool v) { return v; }
};

// Supplies the type name at the end of integer errors, so 300 read into a std::uint8_t ends with
// "expected u8".
template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

// bool is excluded because it is an integral type in C++ and would otherwise fit here as well as
// its own codec. Kind::Float falls through to the type error, so a number held as floating point
// is refused rather than truncated.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr std::string_view expecting = int_name<T>();
    static bool read(const Node& n, T& out, ReadError& err) {
        if (n.kind() == Kind::Unsigned) {
            const std::uint64_t u = n.u64();
            // The limit is widened to 64 bits before comparing, so nothing is cut off first: for
            // std::int32_t, 2147483647 passes and 2147483648 is rejected.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return detail::invalid_value(err, n, expecting);
            out = static_cast<T>(u);
            return true;
        }
        if (n.kind() == Kind::Signed) {
            const std::int64_t i = n.i64();
            if constexpr (std::is_unsigned_v<T>) {
                // The sign is tested before the cast. For std::uint64_t, -1 would become
                // 18446744073709551615, which equals the maximum and would pass the second test.
                if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
                    return detail::invalid_value(err, n, expecting);
            } else {
                // Both ends are checked while the number still has 64 bits: for std::int8_t, -128
                // passes and -129 fails.
                if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
                    return detail::invalid_value(err, n, expecting);
            }
            out = static_cast<T>(i);
            return true;
        }
        return detail::invalid_type(err, n, expecting);
    }
    // std::to_string promotes small types to int, so a std::uint8_t of 65 is written as 65 and not
    // as the letter A.
    static void write_text(std::string& out, T v) { out += std::to_string(v); }
    static json::Value to_value(T v) { return v; }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
    static constexpr std::string_view expecting = std::is_same_v<F, float> ? "f32" : "f64";
    static bool read(const Node& n, F& out, ReadError& err) {
        const Kind k = n.kind();
        // Integers are accepted for floating-point members, so 3 reads as 3.0. Large ones round
        // without an error: 9007199254740993 becomes 9007199254740992 in a double.
        if (k == Kind::Unsigned) out = static_cast<F>(n.u64());
        else if (k == Kind::Signed) out = static_cast<F>(n.i64());
        else if (k == Kind::Float) out = static_cast<F>(n.f64());
        else return detail::invalid_type(err, n, expecting);
        return true;
    }
    static void write_text(std::string& out, F v) {
        if constexpr (std::is_same_v<F, float>) json::append_f32(out, v);
        else json::append_f64(out, v);
    }
    static json::Value to_value(F v) {
        // JSON has no notation for NaN or infinity, so in the tree they become null.
        if (!std::isfinite(v)) return nullptr;
        return static_cast<double>(v);
    }
};

template <>
struct Codec<std::string> {
    static constexpr std::string_view expecting = "a string";
    static bool read(const Node& n, std::string& out, ReadError& err) {
        if (n.kind() != Kind::String) return detail::invalid_type(err, n, expecting);
        out = n.str();
        return true;
    }
    static void write_text(std::string& out, const std::string& v) { json::append_string(out, v); }
    static json::Value to_value(const std::string& v) { return v; }
};

// A free JSON value, kept as it came.
template <>
struct Codec<json::Value> {
    static constexpr std::string_view expecting = "any valid JSON value";
    // Accepts every kind, so this read cannot fail and needs no error argument.
    static bool read(const Node& n, json::Value& out, ReadError&) {
        out = n.to_value();
        return true;
    }
    static void write_text(std::string& out, const json::Value& v) { json::append_compact(out, v); }
    static json::Value to_value(const json::Value& v) { return v; }
};

// Null is handled here and does not reach the inner codec. For std::optional<json::Value> this
// means that null gives an empty optional, not one holding a null value.
template <class T>
struct Codec<std::optional<T>> {
    static bool read(const Node& n, std::optional<T>& out, ReadError& err) {
        if (n.kind() == Kind::Null) {
            out.reset();
            return true;
        }
        // Read into a local first, so a failing inner read leaves the previous content of out in
        // place.
        T v{};
        if (!Codec<T>::read(n, v, err)) return false;
        out = std::move(v);
        return true;
    }
    static void write_text(std::string& out, const std::optional<T>& v) {
        if (v) Codec<T>::write_text(out, *v);
        else out += "null";
    }
    static json::Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : json::Value(nullptr); }
};

namespace detail {
// The writers shared by the sequence codecs (vectors, sets, fixed arrays).
template <class Items>
void write_sequence_text(std::string& out, const Items& items) {
    using T = std::remove_cvref_t<decltype(*std::begin(items))>;
    // The comma goes before each item except the first, so an empty sequence gives [] and no
    // trailing comma can appear.
    out.push_back('[');
    bool first = true;
    for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        Codec<T>::write_text(out, item);
    }
    out.push_back(']');
}
template <class Items>
json::Value sequence_value(const Items& items) {
    using T = std::remove_cvref_t<decltype(*std::begin(items))>;
    // Created as an array explicitly, so an empty sequence still yields an array.
    json::Value arr = json::Value::array();
    for (const auto& item : items) arr.push_back(Codec<T>::to_value(item));
    return arr;
}
}  // namespace detail

template <class T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view expecting = "a sequence";
    static bool read(const Node& n, std::vector<T>& out, ReadError& err) {
        if (n.kind() != Kind::Array) return detail::invalid_type(err, n, expecting);
        // Old elements are dropped before reading. When an element fails, out holds those before
        // it, so a caller must not use out after a false return.
        out.clear();
        out.reserve(n.size());
        for (std::size_t i = 0; i < n.size(); ++i) {
            T v{};
            if (!Codec<T>::read(n.at(i), v, err)) return false;
            out.push_back(std::move(v));
        }
        return true;
    }
    static void write_text(std::string& out, const std::vector<T>& v) { detail::write_sequence_text(out, v); }
    static json::Value to_value(const std::vector<T>& v) { return detail::sequence_value(v); }
};

// A set: read from an array (repeats collapse), written ascending.
template <class T>
struct Codec<std::set<T>> {
    static constexpr std::string_view expecting = "a sequence";
    static bool read(const Node& n, std::set<T>& out, ReadError& err) {
        if (n.kind() != Kind::Array) return detail::invalid_type(err, n, expecting);
        out.clear();
        for (std::size_t i = 0; i < n.size(); ++i) {
            T v{};
            if (!Codec<T>::read(n.at(i), v, err)) return false;
            // Inserting a value already present changes nothing, so [3,1,3] is read as the set 1,
            // 3 and is written back as [1,3].
            out.insert(std::move(v));
        }
        return true;
    }
    static void write_text(std::string& out, const std::set<T>& v) { detail::write_sequence_text(out, v); }
    static json::Value to_value(const std::set<T>& v) { return detail::sequence_value(v); }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static constexpr std::string_view expecting = "an array";
    static bool read(const Node& n, std::array<T, N>& out, ReadError& err) {
        if (n.kind() != Kind::Array) return detail::invalid_type(err, n, expecting);
        // The length is checked before any element is read, so a wrong length is reported ahead of
        // a bad element, and n.at(i) stays in range below.
        if (n.size() != N)
            return detail::fail(err, n, "invalid length " + std::to_string(n.size()) + ", expected an array of length " +
                                            std::to_string(N));
        // Elements are read in place, so a failure at index 2 leaves indexes 0 and 1 already
        // replaced.
        for (std::size_t i = 0; i < N; ++i)
            if (!Codec<T>::read(n.at(i), out[i], err)) return false;
        return true;
    }
    static void write_text(std::string& out, const std::array<T, N>& v) { detail::write_sequence_text(out, v); }
    static json::Value to_value(const std::array<T, N>& v) { return detail::sequence_value(v); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static constexpr std::string_view expecting = "a map";
    static bool read(const Node& n, std::map<std::string, T>& out, ReadError& err) {
        if (n.kind() != Kind::Object) return detail::invalid_type(err, n, expecting);
        out.clear();
        for (const auto& [k, v] : n.members()) {
            T item{};
            if (!Codec<T>::read(v, item, err)) return false;
            // A key met a second time replaces the earlier item, unlike in records, where a
            // repeated field is an error.
            out.insert_or_assign(std::string(k), std::move(item));
        }
        return true;
    }
    static void write_text(std::string& out, const std::map<std::string, T>& v) {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, item] : v) {
            if (!first) out.push_back(',');
            first = false;
            json::append_string(out, k);
            out.push_back(':');
            Codec<T>::write_text(out, item);
        }
        out.push_back('}');
    }
    static json::Value to_value(const std::map<std::string, T>& v) {
        json::Value obj = json::Value::object();
        for (const auto& [k, item] : v) obj[k] = Codec<T>::to_value(item);
        return obj;
    }
};

// ---- plain enumerations ----

template <class E>
std::string_view enum_name(E e) {
    for (const auto& [v, n] : Enum<E>::names)
        if (v == e) return n;
    return {};
}

template <class E>
std::optional<E> enum_from_name(std::string_view name) {
    for (const auto& [v, n] : Enum<E>::names)
        if (n == name) return v;
    return std::nullopt;
}

template <class E>
std::string unknown_variant(std::string_view name) {
    // expected_names takes a plain run of names, while Enum<E>::names holds pairs, so the second
    // halves are copied out first. The array's length comes from the type of names and needs no
    // separate count.
    std::array<std::string_view, std::tuple_size_v<decltype(Enum<E>::names)>> list{};
    for (std::size_t i = 0; i < list.size(); ++i) list[i] = Enum<E>::names[i].second;
    return "unknown variant `" + std::string(name) + "`, expected " + detail::expected_names(list.data(), list.size());
}

template <class E>
struct Codec<E, std::enable_if_t<is_enum_def<E>::value>> {
    static constexpr std::string_view expecting = "string or map";
    // A name as a string, or an object with the name as its only key and null as its value.
    static bool read(const Node& n, E& out, ReadError& err) {
        if (n.kind() == Kind::String) {
            auto v = enum_from_name<E>(n.str());
            if (!v) return detail::fail(err, n, unknown_variant<E>(n.str()));
            out = *v;
            return true;
        }
        if (n.kind() == Kind::Object) {
            // The count is checked first because members[0] is used below; an empty object ends
            // here too.
            if (n.size() != 1) return detail::invalid_value(err, n, "map with a single key");
            const auto members = n.members();
            auto v = enum_from_name<E>(members[0].first);
            // The error is placed at the object because the key is a bare string view with no node
            // of its own. The name is checked before the value, so an unknown name is reported
            // even when its value is also wrong.
            if (!v) return detail::fail(err, n, unknown_variant<E>(members[0].first));
            if (members[0].second.kind() != Kind::Null) return detail::invalid_type(err, members[0].second, "unit");
            out = *v;
            return true;
        }
        return detail::invalid_type(err, n, expecting);
    }
    static void write_text(std::string& out, E v) { json::append_string(out, enum_name(v)); }
    static json::Value to_value(E v) { return std::string(enum_name(v)); }
};

// ---- records ----

namespace detail {

// Taken from the return type of fields() without calling it, which makes the count a constant
// usable as an array size.
template <class T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<decltype(Record<T>::fields())>;
}

template <class T>
std::string struct_name() {
    return "struct " + std::string(Record<T>::name);
}

// Gives, for a record named P with two fields, "struct P with 2 elements"; a count of one takes
// the singular.
template <class T>
std::string struct_with_count() {
    const std::size_t n = field_count<T>();
    return struct_name<T>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// The value is built in a local and moved into the record at the end, so a failed read never
// leaves a half-filled member. With a lenient field the swallowed error text stays in err, which
// matters to nobody as long as err is looked at only after a false return.
template <class C, class M>
bool read_field(const FieldDef<C, M>& f, const Node& n, C& out, ReadError& err) {
    M v{};
    if (!Codec<M>::read(n, v, err)) {
        if (!f.is_lenient) return false;
        v = f.lenient_value;
    }
    out.*(f.member) = std::move(v);
    return true;
}

// Fills a field that had no input, or returns false and leaves the error text to the caller, since
// the object and array forms word it differently. An Optional field is set to M{} in the object
// form but refused in the array form, where a short array is accepted only if the fields beyond
// its end have defaults.
template <class C, class M>
bool settle_missing(const FieldDef<C, M>& f, C& out, bool array_form) {
    if (f.presence == Presence::Default) {
        out.*(f.member) = f.fallback;
        return true;
    }
    if (f.presence == Presence::Optional && !array_form) {
        out.*(f.member) = M{};
        return true;
    }
    return false;
}

// Works in two passes: the first matches every incoming member against the declared fields and
// marks those seen, the second settles the unseen ones. A key that matches no field is ignored and
// its value is not read. The at node is the whole object and gives the position for missing
// fields.
template <class T>
bool read_object_members(const std::vector<std::pair<std::string_view, Node>>& members, const Node& at, T& out,
                         ReadError& err) {
    const auto fields = Record<T>::fields();
    constexpr std::size_t N = field_count<T>();
    std::array<bool, N> seen{};
    for (const auto& member : members) {
        const std::string_view key = member.first;
        const Node& value = member.second;
        bool ok = true;
        bool matched = false;
        std::size_t index = 0;
        // The fields have different types, so a loop cannot walk them; the fold calls one small
        // lambda per field, from left to right. A fold has no break, so matched and ok turn the
        // remaining calls into no-ops. With fields a, b, c and key b, i = 0 does not match, i = 1
        // reads and marks seen[1], and i = 2 returns at once.
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        const std::size_t i = index++;
                        if (matched || !ok || f.key != key) return;
                        matched = true;
                        // Tested before reading, so a repeated key fails even when the field is
                        // lenient, and the position is that of the second value.
                        if (seen[i]) {
                            ok = fail(err, value, "duplicate field `" + std::string(key) + "`");
                            return;
                        }
                        seen[i] = true;
                        ok = read_field(f, value, out, err);
                    }(),
                    ...);
            },
            fields);
        // Stops at the first failing member in the order given, before missing fields are
        // considered.
        if (!ok) return false;
    }
    bool ok = true;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const std::size_t i = index++;
                    // Once one field is missing the rest are skipped, so the error names the first
                    // missing field in declared order.
                    if (!ok || seen[i]) return;
                    if (!settle_missing(f, out, false))
                        ok = fail(err, at, "missing field `" + std::string(f.key) + "`");
                }(),
                ...);
        },
        fields);
    return ok;
}

// Reads fields by position, with element offset + i going to field i. A plain record uses offset
// 0; a tagged one uses 1 to step over its tag.
template <class T>
bool read_array(const Node& n, std::size_t offset, T& out, ReadError& err) {
    const auto fields = Record<T>::fields();
    constexpr std::size_t N = field_count<T>();
    // The subtraction is unsigned, so offset must not exceed the array size. The tagged reader
    // rejects an empty array before it passes 1.
    const std::size_t len = n.size() - offset;
    bool ok = true;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const std::size_t i = index++;
                    if (!ok) return;
                    // For three fields and the array [7,8], len is 2: fields 0 and 1 are read, and
                    // field 2 must have a default or the read fails with "invalid length 2".
                    if (i < len) {
                        ok = read_field(f, n.at(offset + i), out, err);
                    } else if (!settle_missing(f, out, true)) {
                        ok = fail(err, n, "invalid length " + std::to_string(len) + ", expected " +
                                              struct_with_count<T>());
                    }
                }(),
                ...);
        },
        fields);
    if (!ok) return false;
    // Checked last, so a bad element among the first N is reported ahead of surplus ones.
    if (len > N)
        return fail(err, n, "invalid length " + std::to_string(len) + ", expected fewer elements in array");
    return true;
}

}  // namespace detail

// A record may declare `static T written(const T&)`: the writers then write the value it returns
// (fields derived from others, values clamped to what the record allows).
template <class T>
constexpr bool has_written_form = requires(const T& v) { Record<T>::written(v); };

template <class T>
struct Codec<T, std::enable_if_t<is_record<T>::value>> {
    // A function rather than a constant like the scalar codecs have, because the text is put
    // together at run time from the record's name.
    static std::string expecting_text() { return detail::struct_name<T>(); }
    static bool read(const Node& n, T& out, ReadError& err) {
        if (n.kind() == Kind::Object) return detail::read_object_members(n.members(), n, out, err);
        if (n.kind() == Kind::Array) return detail::read_array(n, 0, out, err);
        return detail::invalid_type(err, n, expecting_text());
    }
    // Writes the members without braces so that the tagged codec can put its kind entry in front.
    // The caller's first says whether a comma is due before the first member.
    static void write_members_text(std::string& out, const T& v, bool& first) {
        // The result of written() goes straight to write_fields_text; sending it back through this
        // function would apply written() again without end. Nested records get their own written
        // form through their own codec.
        if constexpr (has_written_form<T>) write_fields_text(out, Record<T>::written(v), first);
        else write_fields_text(out, v, first);
    }
    static void write_fields_text(std::string& out, const T& v, bool& first) {
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        using M = std::remove_cvref_t<decltype(v.*(f.member))>;
                        const auto& value = v.*(f.member);
                        // Skipped before first is touched, so leaving out the leading fields does
                        // not produce a stray comma.
                        if (detail::left_out(f, value)) return;
                        if (!first) out.push_back(',');
                        first = false;
                        json::append_string(out, f.key);
                        out.push_back(':');
                        Codec<M>::write_text(out, value);
                    }(),
                    ...);
            },
            Record<T>::fields());
    }
    static void write_text(std::string& out, const T& v) {
        out.push_back('{');
        bool first = true;
        write_members_text(out, v, first);
        out.push_back('}');
    }
    // Tree counterpart of write_members_text: it adds to an object the caller has already created,
    // which lets the tagged codec set kind beforehand.
    static void add_members(json::Value& obj, const T& v) {
        if constexpr (has_written_form<T>) add_fields(obj, Record<T>::written(v));
        else add_fields(obj, v);
    }
    static void add_fields(json::Value& obj, const T& v) {
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        using M = std::remove_cvref_t<decltype(v.*(f.member))>;
                        const auto& value = v.*(f.member);
                        if (detail::left_out(f, value)) return;
                        obj[std::string(f.key)] = Codec<M>::to_value(value);
                    }(),
                    ...);
            },
            Record<T>::fields());
    }
    static json::Value to_value(const T& v) {
        json::Value obj = json::Value::object();
        add_members(obj, v);
        return obj;
    }
};

// ---- tagged enumerations (std::variant of records, `kind` names the alternative) ----

template <class V>
struct Codec<V, std::enable_if_t<is_tagged<V>::value>> {
    static std::string expecting_text() { return "internally tagged enum " + std::string(Tagged<V>::name); }

    static std::string unknown(std::string_view name) {
        const auto& tags = Tagged<V>::tags;
        return "unknown variant `" + std::string(name) + "`, expected " +
               detail::expected_names(tags.data(), tags.size());
    }

    // Turns the run-time index into a compile-time type by recursion. With which = 2, the calls
    // for I = 0 and I = 1 pass on, and I = 2 creates and reads alternative 2. A non-null array
    // selects the positional form; otherwise rest is used and at gives the position for missing
    // fields.
    template <std::size_t I = 0>
    static bool read_alternative(std::size_t which, const std::vector<std::pair<std::string_view, Node>>& rest,
                                 const Node* array, const Node& at, V& out, ReadError& err) {
        if constexpr (I < std::variant_size_v<V>) {
            if (which != I) return read_alternative<I + 1>(which, rest, array, at, out, err);
            using A = std::variant_alternative_t<I, V>;
            A a{};
            const bool ok = array ? detail::read_array(*array, 1, a, err)
                                  : detail::read_object_members(rest, at, a, err);
            if (!ok) return false;
            // Assignment picks the alternative by type, so a record type may occur only once in V;
            // a second occurrence would not compile. Since a is complete by now, a failed read
            // leaves out unchanged.
            out = std::move(a);
            return true;
        } else {
            // Ends the recursion past the last alternative. An index from tag_index does not get
            // here as long as tags has no more entries than the variant has alternatives.
            return false;
        }
    }

    static bool tag_index(const Node& tag, std::size_t& which, ReadError& err) {
        if (tag.kind() != Kind::String) return detail::invalid_type(err, tag, "variant identifier");
        const auto& tags = Tagged<V>::tags;
        for (std::size_t i = 0; i < tags.size(); ++i)
            if (tags[i] == tag.str()) {
                which = i;
                return true;
            }
        return detail::fail(err, tag, unknown(tag.str()));
    }

    static bool read(const Node& n, V& out, ReadError& err) {
        if (n.kind() == Kind::Object) {
            std::optional<Node> tag;
            // The other members are collected first because kind may stand anywhere in the object,
            // and the record type is unknown until it is found. With kind kept out of rest, the
            // alternative is offered just its own keys.
            std::vector<std::pair<std::string_view, Node>> rest;
            for (const auto& m : n.members()) {
                if (m.first != "kind") {
                    rest.push_back(m);
                    continue;
                }
                // Checked here because read_object_members is not given the kind entry and could
                // not notice a repeat.
                if (tag) return detail::fail(err, m.second, "duplicate field `kind`");
                tag = m.second;
            }
            if (!tag) return detail::fail(err, n, "missing field `kind`");
            std::size_t which = 0;
            if (!tag_index(*tag, which, err)) return false;
            return read_alternative(which, rest, nullptr, n, out, err);
        }
        if (n.kind() == Kind::Array) {
            // Guards both n.at(0) and the size calculation in read_array, which subtracts the
            // tag's place.
            if (n.size() == 0) return detail::fail(err, n, "invalid length 0, expected tag");
            std::size_t which = 0;
            if (!tag_index(n.at(0), which, err)) return false;
            // The array form is the tag followed by the fields in declared order, so ["a",1,2]
            // gives 1 and 2 to the first two fields of alternative a.
            return read_alternative(which, {}, &n, n, out, err);
        }
        return detail::invalid_type(err, n, expecting_text());
    }

    static void write_text(std::string& out, const V& v) {
        std::visit(
            [&](const auto& a) {
                using A = std::remove_cvref_t<decltype(a)>;
                out += "{\"kind\":";
                json::append_string(out, Tagged<V>::tags[v.index()]);
                // Starts as false because kind is already written, so the first member brings its
                // own comma. An alternative that writes no members ends as the kind entry alone.
                bool first = false;
                Codec<A>::write_members_text(out, a, first);
                out.push_back('}');
            },
            v);
    }
    static json::Value to_value(const V& v) {
        return std::visit(
            [&](const auto& a) {
                using A = std::remove_cvref_t<decltype(a)>;
                json::Value obj = json::Value::object();
                // Copied into a std::string because the tags are string views.
                obj["kind"] = std::string(Tagged<V>::tags[v.index()]);
                Codec<A>::add_members(obj, a);
                return obj;
            },
            v);
    }
};

// ---- the four operations ----

template <class T>
std::string to_text(const T& v) {
    std::string out;
    Codec<T>::write_text(out, v);
    return out;
}

template <class T>
json::Value to_value(const T& v) {
    return Codec<T>::to_value(v);
}

template <class T>
Result<T> from_node(const Node& n) {
    T out{};
    ReadError err;
    // The position in err is dropped here, so errors from a value tree consist of the message
    // alone.
    if (!Codec<T>::read(n, out, err)) return Result<T>::failure(std::move(err.message));
    return out;
}

template <class T>
Result<T> from_value(const json::Value& v) {
    return from_node<T>(Node(v));
}

template <class T>
Result<T> from_text(std::string_view text) {
    std::string syntax;
    auto doc = parse_document(text, &syntax);
    // A syntax error is returned as the parser worded it, with no position added here; the suffix
    // below belongs to read errors.
    if (!doc) return Result<T>::failure(std::move(syntax));
    T out{};
    ReadError err;
    if (!Codec<T>::read(Node(*doc), out, err)) {
        std::string message = std::move(err.message);
        if (err.pos)
            message += " at line " + std::to_string(err.pos->line) + " column " + std::to_string(err.pos->column);
        return Result<T>::failure(std::move(message));
    }
    return out;
}

}  // namespace tsn::records
