// Build tool: reads the 16 kHz Silero voice-detector network from its ONNX file and writes the
// "SVAD" weight blob that the program carries.
//
//   tsn-svad-pack silero_vad_16k.onnx silero.svad
//
// Blob, little-endian: "SVAD", u32 version 1, u32 tensor count 15, then per tensor u32 rank,
// rank × u32 dimensions and the f32 values. Any tensor that is missing, not float, or of another
// shape, or a blob of another total size, fails the tool (and so the build).

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Walks the model file as raw protocol-buffer fields, keeps the graph's initializers by name, then
// checks the wanted ones against a fixed table and appends them to one buffer. Reader cuts a byte
// range into fields, and a nested message is read by another Reader over the same bytes, so the
// file buffer must stay alive until read_tensor has copied the values out. main looks the tensors
// up in table order, compares shape, type and value count, and puts the output in place once the
// whole blob has the size below.
constexpr std::size_t kBlobSize = 1238720;

struct Expected {
    const char* name;
    std::vector<std::uint32_t> shape;
};

// The order is part of the format: no names go into the blob, so a tensor is known by its
// position. weight_ih and weight_hh have the same shape, so swapping their rows would pass the
// checks in main and still change what the blob means.
const std::array<Expected, 15> kTensors = {{
    {"stft.forward_basis_buffer", {258, 1, 256}},
    {"encoder.0.reparam_conv.weight", {128, 129, 3}},
    {"encoder.0.reparam_conv.bias", {128}},
    {"encoder.1.reparam_conv.weight", {64, 128, 3}},
    {"encoder.1.reparam_conv.bias", {64}},
    {"encoder.2.reparam_conv.weight", {64, 64, 3}},
    {"encoder.2.reparam_conv.bias", {64}},
    {"encoder.3.reparam_conv.weight", {128, 64, 3}},
    {"encoder.3.reparam_conv.bias", {128}},
    {"decoder.rnn.weight_ih", {512, 128}},
    {"decoder.rnn.weight_hh", {512, 128}},
    {"decoder.rnn.bias_ih", {512}},
    {"decoder.rnn.bias_hh", {512}},
    {"decoder.decoder.2.weight", {1, 128, 1}},
    {"decoder.decoder.2.bias", {1}},
}};

// Protocol-buffer wire format, only as far as ONNX tensors need it.
struct Reader {
    // Half-open range of borrowed bytes: p moves forward as fields are read, end stays put.
    const std::uint8_t* p;
    const std::uint8_t* end;

    bool done() const { return p >= end; }

    // Seven bits per byte, lowest group first; a set top bit means that more follow. The bytes AC
    // 02 give 0x2c | (2 << 7) = 300. Answers none when the range ends inside a number or when ten
    // bytes have passed without a final one.
    std::optional<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64 && p < end; shift += 7) {
            const std::uint8_t c = *p++;
            v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
            if (c < 0x80) return v;
        }
        return std::nullopt;
    }

    struct Field {
        std::uint32_t number = 0;
        std::uint32_t wire = 0;
        std::uint64_t value = 0;           // varint fields
        const std::uint8_t* data = nullptr;  // the others
        std::size_t size = 0;
        // Reads a length-delimited field as a nested message or packed list. For a varint field
        // data is null and size 0, so the result is an empty range.
        Reader bytes() const { return {data, data + size}; }
    };

    // Answers the next field, or none at the end or on malformed input (then `bad` is set).
    std::optional<Field> next(bool& bad) {
        // A regular end leaves `bad` as it was, so callers start it at false and test it after
        // their loop.
        if (done()) return std::nullopt;
        const auto key = varint();
        if (!key) return bad = true, std::nullopt;
        Field f;
        // The low three bits are the wire type, the rest the field number: key 0x3A = 58 gives
        // field 7, wire type 2.
        f.number = static_cast<std::uint32_t>(*key >> 3);
        f.wire = static_cast<std::uint32_t>(*key & 7);
        switch (f.wire) {
            case 0: {
                const auto v = varint();
                if (!v) return bad = true, std::nullopt;
                f.value = *v;
                break;
            }
            case 1:
            case 5: {
                const std::size_t n = f.wire == 1 ? 8 : 4;
                // Compares with the bytes left before moving p, so that p never passes end.
                if (static_cast<std::size_t>(end - p) < n) return bad = true, std::nullopt;
                f.data = p;
                f.size = n;
                p += n;
                break;
            }
            case 2: {
                const auto n = varint();
                // The length is compared as 64 bits, before it is narrowed, so a huge value cannot
                // wrap into a small one.
                if (!n || *n > static_cast<std::uint64_t>(end - p)) return bad = true, std::nullopt;
                f.data = p;
                f.size = static_cast<std::size_t>(*n);
                p += *n;
                break;
            }
            default:
                return bad = true, std::nullopt;
        }
        return f;
    }
};

struct Tensor {
    std::vector<std::uint64_t> dims;
    std::int64_t data_type = 0;
    std::vector<float> values;
};

constexpr std::int64_t kOnnxFloat = 1;

// Collects the fields in whatever order they come, with repeated ones accepted both packed and one
// by one. Raw data wins over float_data if both are present, which is why the choice waits until
// after the loop. The type is only recorded here; main compares it for the tensors it wants.
bool read_tensor(Reader r, std::string& name, Tensor& t) {
    bool bad = false;
    std::vector<float> float_data;
    std::optional<Reader> raw;
    while (auto f = r.next(bad)) {
        if (f->number == 1 && f->wire == 0) {
            t.dims.push_back(f->value);
        } else if (f->number == 1 && f->wire == 2) {
            Reader packed = f->bytes();
            while (!packed.done()) {
                const auto d = packed.varint();
                if (!d) return false;
                t.dims.push_back(*d);
            }
        } else if (f->number == 2 && f->wire == 0) {
            t.data_type = static_cast<std::int64_t>(f->value);
        } else if (f->number == 4 && f->wire == 2) {
            const std::size_t n = f->size / 4;
            // Appends, because a packed field may be split into several chunks that together form
            // one list.
            const std::size_t old = float_data.size();
            float_data.resize(old + n);
            std::memcpy(float_data.data() + old, f->data, n * 4);
        } else if (f->number == 4 && f->wire == 5) {
            float v;
            std::memcpy(&v, f->data, 4);
            float_data.push_back(v);
        } else if (f->number == 8 && f->wire == 2) {
            name.assign(reinterpret_cast<const char*>(f->data), f->size);
        } else if (f->number == 9 && f->wire == 2) {
            raw = f->bytes();
        }
    }
    if (bad) return false;
    if (raw) {
        const std::size_t bytes = static_cast<std::size_t>(raw->end - raw->p);
        if (bytes % 4 != 0) return false;
        t.values.resize(bytes / 4);
        std::memcpy(t.values.data(), raw->p, bytes);  // ONNX raw data is little-endian, as is the host
    } else {
        t.values = std::move(float_data);
    }
    return true;
}

// The initializers of the model's main graph, by name.
bool read_initializers(const std::vector<std::uint8_t>& file, std::map<std::string, Tensor>& out) {
    Reader model{file.data(), file.data() + file.size()};
    bool bad = false;
    while (auto f = model.next(bad)) {
        if (f->number != 7 || f->wire != 2) continue;  // ModelProto.graph
        Reader graph = f->bytes();
        // Shares `bad` with the outer loop, so the flag has to be tested before the next outer
        // field is read.
        while (auto g = graph.next(bad)) {
            if (g->number != 5 || g->wire != 2) continue;  // GraphProto.initializer
            std::string name;
            Tensor t;
            if (!read_tensor(g->bytes(), name, t)) return false;
            // A later initializer of the same name replaces the earlier one.
            out[name] = std::move(t);
        }
        if (bad) return false;
    }
    return !bad;
}

// Lowest byte first, whatever the host's byte order: 15 becomes 0F 00 00 00.
void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

const Tensor* find(const std::map<std::string, Tensor>& all, const std::string& name) {
    // The exporter prefixes the module's path ("model." in the 16 kHz file).
    for (const std::string& key : {name, "model." + name}) {
        // The pointer leads into the map and holds as long as that entry stays.
        if (const auto it = all.find(key); it != all.end()) return &it->second;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MODEL.onnx OUT.svad\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "svad-pack: cannot open %s\n", argv[1]);
        return 1;
    }
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::map<std::string, Tensor> all;
    if (!read_initializers(file, all)) {
        std::fprintf(stderr, "svad-pack: %s is not a readable ONNX model\n", argv[1]);
        return 1;
    }

    std::vector<std::uint8_t> blob;
    blob.reserve(kBlobSize);
    blob.insert(blob.end(), {'S', 'V', 'A', 'D'});
    put_u32(blob, 1);
    put_u32(blob, static_cast<std::uint32_t>(kTensors.size()));
    for (const auto& want : kTensors) {
        const Tensor* t = find(all, want.name);
        if (!t) {
            std::fprintf(stderr, "svad-pack: tensor %s is missing\n", want.name);
            return 1;
        }
        std::size_t count = 1;
        bool same = t->dims.size() == want.shape.size();
        // Stops at the first differing dimension. count is then only a partial product, but the
        // test below fails on `same` before it looks at count.
        for (std::size_t i = 0; same && i < want.shape.size(); ++i) {
            same = t->dims[i] == want.shape[i];
            count *= want.shape[i];
        }
        // The value count is tested apart from the shape, since a tensor can declare dimensions
        // without carrying matching data: {128, 129, 3} needs 49536 floats.
        if (!same || t->data_type != kOnnxFloat || t->values.size() != count) {
            std::fprintf(stderr, "svad-pack: tensor %s has another type or shape\n", want.name);
            return 1;
        }
        put_u32(blob, static_cast<std::uint32_t>(want.shape.size()));
        for (auto d : want.shape) put_u32(blob, d);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(t->values.data());
        blob.insert(blob.end(), bytes, bytes + count * sizeof(float));
    }
    // The table gives 309633 floats, or 1238532 bytes; 12 bytes of header, 15 ranks (60 bytes) and
    // 29 dimensions (116 bytes) bring it to 1238720. A change to kTensors therefore needs a new
    // kBlobSize.
    if (blob.size() != kBlobSize) {
        std::fprintf(stderr, "svad-pack: blob has %zu bytes, expected %zu\n", blob.size(), kBlobSize);
        return 1;
    }

    const std::string part = std::string(argv[2]) + ".part";
    {
        // The inner block closes the stream before the rename, so the buffered bytes have been
        // handed over by then. A failure up to that point leaves an existing output file
        // untouched.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
        if (!out) {
            std::fprintf(stderr, "svad-pack: cannot write %s\n", part.c_str());
            return 1;
        }
    }
    if (std::rename(part.c_str(), argv[2]) != 0) {
        std::fprintf(stderr, "svad-pack: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
