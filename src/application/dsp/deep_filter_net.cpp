/*
 * Runs the DeepFilterNet3 noise suppression network on 480-sample frames. Loading parses three XML
 * graphs for the place of each weight tensor, checks and copies the tensors out of the matching
 * binary files, and packs them into one shared read-only model. Each instance owns its signal
 * history, recurrent states and work buffers. For a frame it makes a spectrum and features, runs
 * the encoder, lets the encoder's signal-to-noise estimate choose which decoders run, and turns
 * the changed spectrum back into sound. The order matters, because each stage reads what the one
 * before left in the instance.
 */
#include "application/dsp/deep_filter_net.hpp"

#include <expat.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <string_view>
#include <vector>

namespace tsn::dsp {

using kernels::Arena;
using kernels::PackedMatrix;

namespace {

// Expat 2.9 has 64-bit positions and deprecates the others.
std::uint64_t current_line(XML_Parser parser) {
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 9)
    return XML_GetCurrentLineNumber64(parser);
#else
    return XML_GetCurrentLineNumber(parser);
#endif
}

constexpr int kC = kDfnChannels;
constexpr float kAlpha = 0.99f;  // normalisation decay: exp(-10 ms / 1 s), to 3 decimals
// Room for the weights of one model. The five GRUs dominate: each has two 768 x 256 matrices,
// together 1,966,080 values, which at 24 bits take the space of 1,474,560 floats before any
// padding. A larger layer may need this raised.
constexpr std::size_t kArenaFloats = 2'250'000;

// Bins per ERB band.
constexpr std::array<int, kDfnErbBands> kErbWidths = {2, 2, 2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  5,  5,  7,
                                                      7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};

// ---- reading the IR ----

struct ConstInfo {
    std::string type;
    std::vector<std::int64_t> shape;
    // Position in bytes from the start of the graph's .bin file; size is in bytes too.
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    // Set when a second Const has the same name. It becomes an error once tensor() asks for that
    // name, so an unused duplicate does no harm.
    bool repeated = false;
};

// Reads a comma-separated shape: "64, 1, 3, 3" gives {64, 1, 3, 3} and empty text gives a shape
// with no dimensions. A negative number, or an empty item as in "1,,3", refuses the whole text.
std::optional<std::vector<std::int64_t>> parse_shape(std::string_view text) {
    std::vector<std::int64_t> shape;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
        // The number must use up the whole item, so "64x" is refused and not read as 64.
        if (ec != std::errc() || end != item.data() + item.size() || v < 0) return std::nullopt;
        shape.push_back(v);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return shape;
}

std::optional<std::uint64_t> parse_count(const char* text) {
    std::uint64_t v = 0;
    const std::string_view s(text);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Refuses empty text, trailing characters and values too large for 64 bits, so a bad offset or
    // size cannot pass as a smaller one.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string t = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) t += ',';
        t += std::to_string(shape[i]);
    }
    t += ']';
    return t;
}

// The Const layers of one graph by name, read with expat.
class ConstTable {
public:
    // Reads the whole document in one call. The handlers cannot return an error, so they leave the
    // first fault in error_, and it is looked at once parsing has succeeded. The parser holds a
    // pointer to the local table, which is why it is freed before the table is returned.
    static records::Result<ConstTable> read(std::string_view graph, std::span<const std::uint8_t> xml) {
        ConstTable table;
        XML_Parser parser = XML_ParserCreate(nullptr);
        if (!parser) return records::Result<ConstTable>::failure("out of memory");
        XML_SetUserData(parser, &table);
        XML_SetElementHandler(parser, &ConstTable::start, &ConstTable::end);
        const bool parsed = XML_Parse(parser, reinterpret_cast<const char*>(xml.data()), static_cast<int>(xml.size()), 1) ==
                            XML_STATUS_OK;
        // The message is put together before the parser is freed, because the error code and the
        // line are asked of the parser.
        std::string error;
        if (!parsed)
            error = std::string(graph) + ".xml is not well-formed XML: " + XML_ErrorString(XML_GetErrorCode(parser)) +
                    " at line " + std::to_string(current_line(parser));
        XML_ParserFree(parser);
        if (!parsed) return records::Result<ConstTable>::failure(std::move(error));
        if (!table.error_.empty()) return records::Result<ConstTable>::failure(std::string(graph) + ".xml: " + table.error_);
        return table;
    }

    const ConstInfo* find(const std::string& name) const {
        const auto it = consts_.find(name);
        return it == consts_.end() ? nullptr : &it->second;
    }

private:
    static void start(void* user, const XML_Char* element, const XML_Char** attributes) {
        auto& t = *static_cast<ConstTable*>(user);
        // Expat passes attribute names and values by turns and ends the array with a null name,
        // hence the step of two.
        const auto attribute = [&](std::string_view key) -> const char* {
            for (const XML_Char** a = attributes; a[0]; a += 2)
                if (key == a[0]) return a[1];
            return nullptr;
        };
        const std::string_view tag(element);
        if (tag == "layer") {
            const char* type = attribute("type");
            const char* name = attribute("name");
            // A layer that lacks a type or a name does not count as a Const, so its data element
            // is passed over without an error.
            t.in_const_ = type && name && std::string_view(type) == "Const";
            t.layer_ = t.in_const_ ? name : "";
            t.data_seen_ = false;
        } else if (tag == "data" && t.in_const_ && !t.data_seen_) {
            // Marks the first data element as taken, even if it proves unreadable; later ones in
            // the same layer are ignored.
            t.data_seen_ = true;
            const char* type = attribute("element_type");
            const char* shape = attribute("shape");
            const char* offset = attribute("offset");
            const char* size = attribute("size");
            ConstInfo info;
            std::optional<std::vector<std::int64_t>> dims;
            std::optional<std::uint64_t> o, s;
            if (type && shape && offset && size) {
                dims = parse_shape(shape);
                o = parse_count(offset);
                s = parse_count(size);
            }
            if (!dims || !o || !s) {
                // Keeps the first fault and lets parsing go on; read() then refuses the graph,
                // even if no tensor of that name would be asked for.
                if (t.error_.empty()) t.error_ = "the Const " + t.layer_ + " has no readable element type, shape, offset or size";
                return;
            }
            info.type = type;
            info.shape = std::move(*dims);
            info.offset = *o;
            info.size = *s;
            // emplace leaves an existing entry alone, so the first Const of a name keeps its data
            // and is merely marked as repeated.
            const auto [it, added] = t.consts_.emplace(t.layer_, std::move(info));
            if (!added) it->second.repeated = true;
        }
    }
    static void end(void* user, const XML_Char* element) {
        auto& t = *static_cast<ConstTable*>(user);
        if (std::string_view(element) == "layer") t.in_const_ = false;
    }

    std::map<std::string, ConstInfo> consts_;
    std::string layer_;
    bool in_const_ = false;
    bool data_seen_ = false;
    std::string error_;
};

// Reads f32 tensors of one graph by name and shape; the first fault is kept and the rest give zeros.
class GraphReader {
public:
    // Keeps references to the table and the error text, so both must outlive the reader. The
    // loader gives one error text to its three readers.
    GraphReader(std::string graph, const ConstTable& table, std::span<const std::uint8_t> bin, std::string& error)
        : graph_(std::move(graph)), table_(table), bin_(bin), error_(error) {}

    // Answers a vector of the size the wanted shape calls for, even after a fault. The loader can
    // therefore go on indexing and packing without a test after each tensor, and looks at the
    // error once at the end.
    std::vector<float> tensor(const std::string& name, const std::vector<std::int64_t>& shape) {
        std::size_t count = 1;
        for (std::int64_t d : shape) count *= static_cast<std::size_t>(d);
        std::vector<float> out(count, 0.0f);
        const ConstInfo* c = table_.find(name);
        if (!c) return fail("no Const named " + name), out;
        if (c->repeated) return fail("more than one Const named " + name), out;
        if (c->type != "f32") return fail(name + " holds " + c->type + ", expected f32"), out;
        if (c->shape != shape) return fail(name + " has shape " + shape_text(c->shape) + ", expected " + shape_text(shape)), out;
        // out has exactly this many bytes, so the check also keeps the copy below inside it.
        if (c->size != count * sizeof(float)) return fail(name + " has " + std::to_string(c->size) + " bytes for its shape"), out;
        // Written as a subtraction so that a huge offset plus size cannot wrap round. The first
        // test makes sure the subtraction does not go below zero.
        if (c->offset > bin_.size() || c->size > bin_.size() - c->offset)
            return fail(name + " lies past the end of " + graph_ + ".bin"), out;
        std::memcpy(out.data(), bin_.data() + c->offset, c->size);  // little-endian f32, like the host
        return out;
    }

private:
    void fail(std::string what) {
        if (error_.empty()) error_ = graph_ + ": " + std::move(what);
    }

    std::string graph_;
    const ConstTable& table_;
    std::span<const std::uint8_t> bin_;
    std::string& error_;
};

}  // namespace

// ---- the packed model ----

namespace {

// Grouped conv along frequency, kernel 3 (depthwise), then 1x1 64 -> 64 and the bias.
struct Separable {
    const float* depthwise = nullptr;  // [3][64]
    PackedMatrix pointwise;
    const float* bias = nullptr;
};

// The recurrent layers hold most of the weights: kept in 24 bits, which the golden data allows.
struct Gru {
    kernels::PackedMatrix24 w, r;
    const float* bw = nullptr;  // 768
    const float* br = nullptr;  // 768
};

// A matrix product split into equal independent groups: group g reads in values from g * in and
// writes out values from g * out. With 32 groups of 96 in and 16 out, 3072 values become 512.
struct GroupedLinear {
    std::vector<PackedMatrix> groups;
    int in = 0;   // per group
    int out = 0;  // per group
};

}  // namespace

// The weights, shared by instances as const. The raw pointers lead into arena, so they are good
// for as long as the model lives.
struct DeepFilterModel {
    Arena arena{kArenaFloats};
    // encoder
    const float* erb_conv0 = nullptr;  // [3 time][3 freq][64]
    const float* erb_conv0_bias = nullptr;
    Separable erb_conv1, erb_conv2, erb_conv3;
    const float* df_conv0 = nullptr;  // [3][3][64]; channels 0..31 read the real plane, 32..63 the imaginary
    PackedMatrix df_conv0_pointwise;
    const float* df_conv0_bias = nullptr;
    Separable df_conv1;
    GroupedLinear df_fc_emb, enc_in, enc_out;
    Gru enc_gru;
    const float* lsnr_w = nullptr;
    float lsnr_b = 0.0f;
    // ERB decoder
    GroupedLinear erb_in, erb_out;
    Gru erb_gru1, erb_gru2;
    const float* skip_w[4] = {};  // conv0p .. conv3p: per-channel scale and bias
    const float* skip_b[4] = {};
    Separable convt3, convt2, convt1;
    const float* conv0_out = nullptr;  // [3][64]
    float conv0_out_bias = 0.0f;
    // deep-filter decoder
    GroupedLinear df_in, df_skip, df_out;
    Gru df_gru1, df_gru2;
    const float* convp = nullptr;           // [10 out][5 time][32 in]
    const float* convp_pointwise = nullptr;  // [10][10]
    const float* convp_bias = nullptr;
    const float* fc_a_w = nullptr;
    float fc_a_b = 0.0f;
};

namespace {

const float* copy_in(Arena& arena, const std::vector<float>& v) {
    float* p = arena.take(v.size());
    std::copy(v.begin(), v.end(), p);
    return p;
}

// [64,1,kt,3] stored channel-major -> [kt][3][64].
const float* channels_last(Arena& arena, const std::vector<float>& w, int kt) {
    float* p = arena.take(static_cast<std::size_t>(kt * 3 * kC));
    // Puts the channel innermost, so the convolution loops run over 64 neighbouring floats. With
    // kt = 3, the weight for c = 1, t = 2, k = 0 moves from index 15 to index 385.
    for (int c = 0; c < kC; ++c)
        for (int t = 0; t < kt; ++t)
            for (int k = 0; k < 3; ++k) p[(t * 3 + k) * kC + c] = w[static_cast<std::size_t>((c * kt + t) * 3 + k)];
    return p;
}

PackedMatrix pack_square(Arena& arena, const std::vector<float>& w) {  // [64 out, 64 in, 1, 1]
    return kernels::pack(arena, kC, kC, [&](int r, int c) { return w[static_cast<std::size_t>(r * kC + c)]; });
}

Separable separable(Arena& arena, GraphReader& g, const std::string& depthwise, const std::string& pointwise,
                    const std::string& bias) {
    Separable s;
    s.depthwise = channels_last(arena, g.tensor(depthwise, {64, 1, 1, 3}), 1);
    s.pointwise = pack_square(arena, g.tensor(pointwise, {64, 64, 1, 1}));
    s.bias = copy_in(arena, g.tensor(bias, {64}));
    return s;
}

GroupedLinear grouped(Arena& arena, GraphReader& g, const std::string& name, int groups, int in, int out) {
    const std::vector<float> w = g.tensor(name, {groups, in, out});  // [g][i][h]
    GroupedLinear l;
    l.in = in;
    l.out = out;
    for (int k = 0; k < groups; ++k) {
        const float* base = w.data() + static_cast<std::size_t>(k) * in * out;
        // The file stores each group as [in][out], while the packed matrix has a row per output,
        // so the lambda reads it transposed.
        l.groups.push_back(kernels::pack(arena, out, in, [&](int h, int i) { return base[i * out + h]; }));
    }
    return l;
}

Gru gru(Arena& arena, GraphReader& g, const std::string& w, const std::string& r, const std::string& b) {
    // 768 rows are three runs of 256, one row per hidden unit in each run. The 1536 biases are 768
    // for the input matrix followed by 768 for the recurrent one.
    const std::vector<float> wv = g.tensor(w, {1, 768, 256});
    const std::vector<float> rv = g.tensor(r, {1, 768, 256});
    const std::vector<float> bv = g.tensor(b, {1, 1536});
    Gru out;
    out.w = kernels::pack24(arena, 768, 256, [&](int row, int col) { return wv[static_cast<std::size_t>(row * 256 + col)]; });
    out.r = kernels::pack24(arena, 768, 256, [&](int row, int col) { return rv[static_cast<std::size_t>(row * 256 + col)]; });
    out.bw = copy_in(arena, std::vector<float>(bv.begin(), bv.begin() + 768));
    out.br = copy_in(arena, std::vector<float>(bv.begin() + 768, bv.end()));
    return out;
}

}  // namespace

// Reads the three XML tables first, each failing at once, and then the tensors, whose faults
// gather in one text. The answer is either a complete model or the first fault.
records::Result<std::shared_ptr<const DeepFilterModel>> load_deep_filter_model(const DeepFilterFiles& files) {
    using R = records::Result<std::shared_ptr<const DeepFilterModel>>;
    auto enc_t = ConstTable::read("enc", files.enc_xml);
    if (!enc_t) return R::failure(enc_t.error());
    auto erb_t = ConstTable::read("erb_dec", files.erb_dec_xml);
    if (!erb_t) return R::failure(erb_t.error());
    auto df_t = ConstTable::read("df_dec", files.df_dec_xml);
    if (!df_t) return R::failure(df_t.error());

    auto m = std::make_shared<DeepFilterModel>();
    Arena& a = m->arena;
    std::string error;

    GraphReader enc("enc", *enc_t, files.enc_bin, error);
    m->erb_conv0 = channels_last(a, enc.tensor("onnx::Conv_282", {64, 1, 3, 3}), 3);
    m->erb_conv0_bias = copy_in(a, enc.tensor("onnx::Conv_283", {64}));
    m->erb_conv1 = separable(a, enc, "erb_conv1.0.weight", "onnx::Conv_285", "onnx::Conv_286");
    m->erb_conv2 = separable(a, enc, "erb_conv2.0.weight", "onnx::Conv_288", "onnx::Conv_289");
    m->erb_conv3 = separable(a, enc, "erb_conv3.0.weight", "onnx::Conv_291", "onnx::Conv_292");
    m->df_conv0 = channels_last(a, enc.tensor("df_conv0.1.weight", {64, 1, 3, 3}), 3);
    m->df_conv0_pointwise = pack_square(a, enc.tensor("onnx::Conv_294", {64, 64, 1, 1}));
    m->df_conv0_bias = copy_in(a, enc.tensor("onnx::Conv_295", {64}));
    m->df_conv1 = separable(a, enc, "df_conv1.0.weight", "onnx::Conv_297", "onnx::Conv_298");
    m->df_fc_emb = grouped(a, enc, "df_fc_emb.0.weight", 32, 96, 16);
    m->enc_in = grouped(a, enc, "emb_gru.linear_in.0.weight", 16, 32, 16);
    m->enc_gru = gru(a, enc, "/emb_gru/Constant_3", "/emb_gru/Constant_4", "/emb_gru/Constant_5");
    m->enc_out = grouped(a, enc, "emb_gru.linear_out.0.weight", 16, 16, 32);
    m->lsnr_w = copy_in(a, enc.tensor("onnx::MatMul_337", {512, 1}));
    // Indexing with [0] holds even after a fault, because tensor() answers one zero then.
    m->lsnr_b = enc.tensor("lsnr_fc.0.bias", {1})[0];

    GraphReader erb("erb_dec", *erb_t, files.erb_dec_bin, error);
    m->erb_in = grouped(a, erb, "emb_gru.linear_in.0.weight", 16, 32, 16);
    m->erb_gru1 = gru(a, erb, "/emb_gru/Constant_3", "/emb_gru/Constant_4", "/emb_gru/Constant_5");
    m->erb_gru2 = gru(a, erb, "/emb_gru/Constant_9", "/emb_gru/Constant_10", "/emb_gru/Constant_11");
    m->erb_out = grouped(a, erb, "emb_gru.linear_out.0.weight", 16, 16, 32);
    // Index i belongs to encoder output e0 to e3: the decoder uses entry 3 with e3 first and entry
    // 0 with e0 last. The graph's layer numbers run the other way, so keep this order.
    const char* skip_names[4][2] = {{"onnx::Conv_306", "onnx::Conv_307"},
                                    {"onnx::Conv_300", "onnx::Conv_301"},
                                    {"onnx::Conv_294", "onnx::Conv_295"},
                                    {"onnx::Conv_288", "onnx::Conv_289"}};
    for (int i = 0; i < 4; ++i) {
        m->skip_w[i] = copy_in(a, erb.tensor(skip_names[i][0], {64, 1, 1, 1}));
        m->skip_b[i] = copy_in(a, erb.tensor(skip_names[i][1], {64}));
    }
    m->convt3 = separable(a, erb, "convt3.0.weight", "onnx::Conv_291", "onnx::Conv_292");
    m->convt2 = separable(a, erb, "convt2.0.weight", "onnx::Conv_297", "onnx::Conv_298");
    m->convt1 = separable(a, erb, "convt1.0.weight", "onnx::Conv_303", "onnx::Conv_304");
    {
        const std::vector<float> w = erb.tensor("onnx::Conv_309", {1, 64, 1, 3});
        // {1, 64, 1, 3} has the same memory order as the {64, 1, 1, 3} of the depthwise weights,
        // so the same reordering serves.
        m->conv0_out = channels_last(a, w, 1);
        m->conv0_out_bias = erb.tensor("onnx::Conv_310", {1})[0];
    }

    GraphReader df("df_dec", *df_t, files.df_dec_bin, error);
    m->df_in = grouped(a, df, "df_gru.linear_in.0.weight", 8, 64, 32);
    m->df_gru1 = gru(a, df, "onnx::GRU_291", "onnx::GRU_292", "onnx::GRU_293");
    m->df_gru2 = gru(a, df, "onnx::GRU_311", "onnx::GRU_312", "onnx::GRU_313");
    m->df_skip = grouped(a, df, "df_skip.weight", 16, 32, 16);
    m->df_out = grouped(a, df, "df_out.0.weight", 16, 16, 60);
    {
        const std::vector<float> w = df.tensor("df_convp.1.weight", {10, 32, 5, 1});  // [o][ci][t]
        float* p = a.take(10 * 5 * 32);
        // Moves time outside the input channel for time_conv. For o = 1, ci = 2, t = 3 the weight
        // goes from index 173 to index 258.
        for (int o = 0; o < 10; ++o)
            for (int ci = 0; ci < 32; ++ci)
                for (int t = 0; t < 5; ++t) p[(o * 5 + t) * 32 + ci] = w[static_cast<std::size_t>((o * 32 + ci) * 5 + t)];
        m->convp = p;
    }
    m->convp_pointwise = copy_in(a, df.tensor("onnx::Conv_268", {10, 10, 1, 1}));
    m->convp_bias = copy_in(a, df.tensor("onnx::Conv_269", {10}));
    m->fc_a_w = copy_in(a, df.tensor("onnx::MatMul_321", {256, 1}));
    m->fc_a_b = df.tensor("df_fc_a.0.bias", {1})[0];

    // Any fault in the tensors above ends here. Without this test the model would run with zeros
    // in place of the missing weights.
    if (!error.empty()) return R::failure(std::move(error));
    return std::shared_ptr<const DeepFilterModel>(std::move(m));
}

// ---- one instance ----

struct DeepFilterNet3::State {
    std::shared_ptr<const DeepFilterModel> model;
    DeepFilterParams params;
    kernels::Isa isa = kernels::Isa::Generic;
    const kernels::Kernels* k = nullptr;
    // Owned by the State and freed in its destructor, which also covers an early return from
    // create after one of the two was made.
    kiss_fftr_cfg forward = nullptr;
    kiss_fftr_cfg inverse = nullptr;

    std::array<float, kDfnFft> window{};
    std::array<int, kDfnBins> band_of_bin{};

    // signal state
    std::array<float, kDfnHop> analysis_mem{};
    // Holds the windowed second half of the last inverse transform, to be added to the first half
    // of the next one. analysis_mem does the matching job on the input side with the previous 480
    // samples.
    std::array<float, kDfnHop> synthesis_mem{};
    std::array<float, kDfnErbBands> mean_norm{};
    std::array<float, kDfnDfBins> unit_norm{};
    std::array<std::array<std::complex<float>, kDfnBins>, kDfnOrder> spectra{};  // ring, `newest` last written
    // Starts at the last slot, so the first frame moves it to slot 0.
    int newest = kDfnOrder - 1;
    // Also raised by pass-through frames, not just by quiet input; step() sets out how.
    int silent_frames = 0;

    // network state
    std::array<std::array<float, kDfnErbBands>, 3> erb_history{};       // frames t-2, t-1, t
    std::array<std::array<float, 2 * kDfnDfBins>, 3> spec_history{};    // frames t-2, t-1, t
    std::array<float, kDfnHidden> enc_h{}, erb_h1{}, erb_h2{}, df_h1{}, df_h2{};
    // Moves on only in df_decoder, so it holds the c0 of the last five frames that used the deep
    // filter, which need not be neighbours in time.
    std::array<std::array<float, kDfnDfBins * kC>, kDfnOrder> c0_ring{};  // the deep-filter decoder's c0 history
    int c0_newest = kDfnOrder - 1;

    // work buffers
    std::array<float, kDfnFft> time{};
    std::array<kiss_fft_cpx, kDfnBins> freq{};
    // Scratch for the depthwise half of the separable layers. A layer's input or output must
    // therefore not be this buffer.
    std::array<float, kDfnDfBins * kC> wide{};  // up to 96 x 64
    std::array<float, 48 * kC> c1{};
    std::array<float, kDfnEmb> emb_in{}, dec_emb{};
    std::array<float, 32 * kC> x32{}, y32{};
    std::array<float, kDfnHidden> g256{}, c256{};
    std::array<float, 768> gx{}, gh{};
    std::array<float, kDfnDfBins * 10> convp_out{}, df_out{};

    // Carries results between the stages, such as the encoder's outputs read by both decoders, and
    // is also what taps() shows to callers.
    DeepFilterTaps taps;
    std::optional<DeepFilterStage> stage;

    ~State() {
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
    }

    void reset() {
        const auto lin = [](float a, float b, int i, int n) {
            return static_cast<float>(a + (b - a) * static_cast<double>(i) / static_cast<double>(n - 1));
        };
        // Sets the starting averages and nothing else; create calls it on a new State whose other
        // arrays are zero. Bands start from -60 dB falling evenly to -90, bins from 0.001 to
        // 0.0001. The bin values must be above zero, because features() divides by their square
        // root.
        for (int b = 0; b < kDfnErbBands; ++b) mean_norm[b] = lin(-60.0f, -90.0f, b, kDfnErbBands);
        for (int f = 0; f < kDfnDfBins; ++f) unit_norm[f] = lin(0.001f, 0.0001f, f, kDfnDfBins);
    }

    // ---- layers ----

    void grouped(const GroupedLinear& l, const float* x, float* y) const {
        for (std::size_t g = 0; g < l.groups.size(); ++g)
            k->matvec(l.groups[g], x + g * static_cast<std::size_t>(l.in), y + g * static_cast<std::size_t>(l.out));
    }

    static void relu(float* x, int n) {
        for (int i = 0; i < n; ++i) x[i] = std::max(0.0f, x[i]);
    }

    // Advances one GRU by a frame. h is the previous state on entry and the new one on return, so
    // the recurrent product has to be taken before gru_gates writes to h.
    void gru_step(const Gru& g, const float* x, float* h) {
        k->matvec24(g.w, x, gx.data());
        k->matvec24(g.r, h, gh.data());
        for (int i = 0; i < 768; ++i) {
            gx[i] += g.bw[i];
            gh[i] += g.br[i];
        }
        k->gru_gates(gx.data(), gh.data(), h);
    }

    // Depthwise kernel-3 conv along frequency with zero padding 1 and the given stride.
    static void depthwise(const float* w, const float* in, int frames_in, int stride, float* out) {
        // Output f reads inputs f * stride - 1 to f * stride + 1, and those outside the range
        // count as zero. With 32 inputs and stride 2 there are 16 outputs: output 0 reads inputs 0
        // and 1, output 15 reads 29 to 31.
        const int frames_out = frames_in / stride;
        for (int f = 0; f < frames_out; ++f) {
            float* o = out + f * kC;
            std::fill(o, o + kC, 0.0f);
            for (int t = 0; t < 3; ++t) {
                const int src = f * stride + t - 1;
                if (src < 0 || src >= frames_in) continue;
                const float* x = in + src * kC;
                const float* wt = w + t * kC;
                for (int c = 0; c < kC; ++c) o[c] += wt[c] * x[c];
            }
        }
    }

    // Depthwise transposed conv along frequency, kernel 3, stride 2, padding 1, output padding 1.
    static void depthwise_up(const float* w, const float* in, int frames_in, float* out) {
        // Cleared as a whole first, because neighbouring inputs add to the same output. Input i
        // reaches outputs 2i - 1 to 2i + 1, so output 1 gets a share from inputs 0 and 1. With 8
        // inputs, input 7 reaches 13 to 15, the end of the 16 outputs.
        std::fill(out, out + 2 * frames_in * kC, 0.0f);
        for (int i = 0; i < frames_in; ++i) {
            const float* x = in + i * kC;
            for (int t = 0; t < 3; ++t) {
                const int dst = 2 * i + t - 1;
                if (dst < 0 || dst >= 2 * frames_in) continue;
                float* o = out + dst * kC;
                const float* wt = w + t * kC;
                for (int c = 0; c < kC; ++c) o[c] += wt[c] * x[c];
            }
        }
    }

    // Filters along frequency within each channel into wide, then mixes the channels into out.
    // frames_in counts positions along frequency, not moments in time.
    void separable(const Separable& s, const float* in, int frames_in, int stride, float* out) {
        depthwise(s.depthwise, in, frames_in, stride, wide.data());
        k->pointwise_relu(s.pointwise, s.bias, wide.data(), out, frames_in / stride);
    }

    void separable_up(const Separable& s, const float* in, int frames_in, float* out) {
        depthwise_up(s.depthwise, in, frames_in, wide.data());
        k->pointwise_relu(s.pointwise, s.bias, wide.data(), out, 2 * frames_in);
    }

    // x += max(0, e * w + b), per channel.
    static void add_skip(const float* w, const float* b, const float* e, int frames, float* x) {
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < kC; ++c) x[f * kC + c] += std::max(0.0f, e[f * kC + c] * w[c] + b[c]);
    }

    // ---- the three graphs ----

    void encoder() {
        // Fills e0 to e3, c0, emb and lsnr in taps from the feature histories and advances enc_h.
        // It must follow features() and come before either decoder, since both read these values.
        // The ERB path narrows from 32 bands to 16 and then 8.
        const DeepFilterModel& m = *model;
        DeepFilterTaps& t = taps;
        // erb_conv0: 1 -> 64, kernel 3 x 3 over (time, frequency)
        for (int f = 0; f < kDfnErbBands; ++f) {
            float* o = t.e0.data() + f * kC;
            // Each band starts from the bias and gathers up to nine weighted inputs, three frames
            // by three bands. The histories are oldest first, in step with the time order of the
            // weights.
            std::copy(m.erb_conv0_bias, m.erb_conv0_bias + kC, o);
            for (int ti = 0; ti < 3; ++ti)
                for (int kf = 0; kf < 3; ++kf) {
                    const int src = f + kf - 1;
                    if (src < 0 || src >= kDfnErbBands) continue;
                    const float x = erb_history[ti][src];
                    const float* w = m.erb_conv0 + (ti * 3 + kf) * kC;
                    for (int c = 0; c < kC; ++c) o[c] += w[c] * x;
                }
            relu(o, kC);
        }
        separable(m.erb_conv1, t.e0.data(), 32, 2, t.e1.data());
        separable(m.erb_conv2, t.e1.data(), 16, 2, t.e2.data());
        separable(m.erb_conv3, t.e2.data(), 8, 1, t.e3.data());

        // df_conv0: 2 planes -> 64 (32 each), kernel 3 x 3, then 1x1
        for (int f = 0; f < kDfnDfBins; ++f) {
            // Summed straight into wide, which is then the input of the pointwise layer, so no
            // separable layer may run between the two.
            float* o = wide.data() + f * kC;
            std::fill(o, o + kC, 0.0f);
            for (int ti = 0; ti < 3; ++ti)
                for (int kf = 0; kf < 3; ++kf) {
                    const int src = f + kf - 1;
                    if (src < 0 || src >= kDfnDfBins) continue;
                    const float re = spec_history[ti][src];
                    const float im = spec_history[ti][kDfnDfBins + src];
                    const float* w = m.df_conv0 + (ti * 3 + kf) * kC;
                    // The first 32 channels see the real parts and the other 32 the imaginary
                    // parts; the 1x1 layer after the loop is where the two first mix.
                    for (int c = 0; c < kC / 2; ++c) o[c] += w[c] * re;
                    for (int c = kC / 2; c < kC; ++c) o[c] += w[c] * im;
                }
        }
        k->pointwise_relu(m.df_conv0_pointwise, m.df_conv0_bias, wide.data(), t.c0.data(), kDfnDfBins);
        separable(m.df_conv1, t.c0.data(), kDfnDfBins, 2, c1.data());

        // The 48 x 64 values of c1 are cut into 32 groups of 96 and give 512 values, as many as
        // the 8 x 64 of e3 that are added next.
        grouped(m.df_fc_emb, c1.data(), emb_in.data());
        // The max applies to the embedding alone, before e3 is added.
        for (int i = 0; i < kDfnEmb; ++i) emb_in[i] = std::max(0.0f, emb_in[i]) + t.e3[i];
        grouped(m.enc_in, emb_in.data(), g256.data());
        relu(g256.data(), kDfnHidden);
        gru_step(m.enc_gru, g256.data(), enc_h.data());
        grouped(m.enc_out, enc_h.data(), t.emb.data());
        relu(t.emb.data(), kDfnEmb);

        float s = m.lsnr_b;
        for (int i = 0; i < kDfnEmb; ++i) s += t.emb[i] * m.lsnr_w[i];
        k->sigmoid(&s, 1);
        // Stretches the sigmoid's 0 to 1 over -15 to 35 dB, so 0.5 becomes 10 dB. choose()
        // compares this with the thresholds.
        t.lsnr = s * 50.0f - 15.0f;
    }

    // Makes one gain per ERB band from the encoder's embedding. It climbs back from 8 bands to 32
    // and adds the encoder output of the same size at each step. The two GRUs run in series and
    // advance only in frames whose stage needs gains.
    void erb_decoder() {
        const DeepFilterModel& m = *model;
        DeepFilterTaps& t = taps;
        grouped(m.erb_in, t.emb.data(), g256.data());
        relu(g256.data(), kDfnHidden);
        gru_step(m.erb_gru1, g256.data(), erb_h1.data());
        gru_step(m.erb_gru2, erb_h1.data(), erb_h2.data());
        grouped(m.erb_out, erb_h2.data(), dec_emb.data());
        relu(dec_emb.data(), kDfnEmb);  // [8][64]

        add_skip(m.skip_w[3], m.skip_b[3], t.e3.data(), 8, dec_emb.data());
        separable(m.convt3, dec_emb.data(), 8, 1, x32.data());
        add_skip(m.skip_w[2], m.skip_b[2], t.e2.data(), 8, x32.data());
        // x32 and y32 take turns as input and output, since a layer cannot write over what it is
        // reading. The width goes from 8 to 16 here and to 32 in the next call.
        separable_up(m.convt2, x32.data(), 8, y32.data());
        add_skip(m.skip_w[1], m.skip_b[1], t.e1.data(), 16, y32.data());
        separable_up(m.convt1, y32.data(), 16, x32.data());
        add_skip(m.skip_w[0], m.skip_b[0], t.e0.data(), 32, x32.data());

        for (int f = 0; f < kDfnErbBands; ++f) {
            // The last convolution folds the 64 channels of three neighbouring bands into one
            // number per band; the sigmoid after the loop turns it into a gain between 0 and 1.
            float s = m.conv0_out_bias;
            for (int kf = 0; kf < 3; ++kf) {
                const int src = f + kf - 1;
                if (src < 0 || src >= kDfnErbBands) continue;
                const float* w = m.conv0_out + kf * kC;
                const float* x = x32.data() + src * kC;
                for (int c = 0; c < kC; ++c) s += w[c] * x[c];
            }
            t.m[f] = s;
        }
        k->sigmoid(t.m.data(), kDfnErbBands);
    }

    // Makes the complex filter taps for the lowest 96 bins: ten numbers per bin, which are five
    // pairs of real and imaginary parts. They are the sum of a recurrent path through two GRUs and
    // a convolution path over recent c0 frames.
    void df_decoder() {
        const DeepFilterModel& m = *model;
        DeepFilterTaps& t = taps;
        c0_newest = (c0_newest + 1) % kDfnOrder;
        // Stores the current c0 before the convolution below, which counts it as the newest of its
        // five frames.
        c0_ring[c0_newest] = t.c0;

        grouped(m.df_in, t.emb.data(), g256.data());
        relu(g256.data(), kDfnHidden);
        gru_step(m.df_gru1, g256.data(), df_h1.data());
        gru_step(m.df_gru2, df_h1.data(), df_h2.data());
        grouped(m.df_skip, t.emb.data(), c256.data());
        for (int i = 0; i < kDfnHidden; ++i) c256[i] += df_h2[i];

        float a = m.fc_a_b;
        for (int i = 0; i < kDfnHidden; ++i) a += c256[i] * m.fc_a_w[i];
        k->sigmoid(&a, 1);
        t.alpha = a;

        grouped(m.df_out, c256.data(), df_out.data());
        k->tanh(df_out.data(), kDfnDfBins * 10);

        // df_convp: grouped conv over the last 5 c0 frames (time kernel 5), then 1x1 10 -> 10.
        const float* frames[kDfnOrder];
        // Lists the ring oldest first. With c0_newest = 1 the slots are 2, 3, 4, 0, 1.
        for (int ti = 0; ti < kDfnOrder; ++ti) frames[ti] = c0_ring[(c0_newest + 1 + ti) % kDfnOrder].data();
        k->time_conv(m.convp, frames, convp_out.data());
        for (int f = 0; f < kDfnDfBins; ++f) {
            const float* p = convp_out.data() + f * 10;
            for (int o = 0; o < 10; ++o) {
                float s = m.convp_bias[o];
                for (int i = 0; i < 10; ++i) s += m.convp_pointwise[o * 10 + i] * p[i];
                // The convolution part is cut off at zero, while the recurrent part has been
                // through tanh and may be negative, so a tap can have either sign.
                t.coefs[static_cast<std::size_t>(f * 10 + o)] = std::max(0.0f, s) + df_out[static_cast<std::size_t>(f * 10 + o)];
            }
        }
    }

    // ---- signal ----

    const std::array<std::complex<float>, kDfnBins>& spectrum_back(int frames) const {
        // Steps back from the newest spectrum; frames must be 0 to 4. Adding kDfnOrder keeps the
        // remainder from going negative: with newest = 1, two frames back is (1 - 2 + 5) % 5 = 4.
        return spectra[static_cast<std::size_t>((newest - frames + kDfnOrder) % kDfnOrder)];
    }

    // Windows the previous and the current 480 samples together and stores their spectrum as the
    // newest in the ring. A not-finite sample becomes 0 before it is kept, so it cannot reach the
    // next frame either.
    void analyse(std::span<const float> in) {
        for (int i = 0; i < kDfnHop; ++i) {
            const float x = std::isfinite(in[static_cast<std::size_t>(i)]) ? in[static_cast<std::size_t>(i)] : 0.0f;
            time[i] = analysis_mem[i] * window[i];
            time[kDfnHop + i] = x * window[kDfnHop + i];
            analysis_mem[i] = x;
        }
        kiss_fftr(forward, time.data(), freq.data());
        newest = (newest + 1) % kDfnOrder;
        auto& x = spectra[newest];
        // KissFFT scales neither direction, so a forward and an inverse transform multiply the
        // signal by the FFT size. The division here makes up for it, and synthesise() needs none.
        constexpr float kNorm = 1.0f / kDfnFft;
        for (int b = 0; b < kDfnBins; ++b) x[b] = {freq[b].r * kNorm, freq[b].i * kNorm};
    }

    // Turns the newest spectrum into the network's two inputs and must run once per analysed
    // frame, since it advances the running averages and both histories.
    void features() {
        const auto& x = spectra[newest];
        // Brings the oldest frame round to the last slot, where the loops below overwrite it with
        // the current one.
        std::rotate(erb_history.begin(), erb_history.begin() + 1, erb_history.end());
        std::rotate(spec_history.begin(), spec_history.begin() + 1, spec_history.end());
        int bin = 0;
        for (int b = 0; b < kDfnErbBands; ++b) {
            float power = 0.0f;
            // bin runs on across the bands. The widths add up to 481, the number of bins in a real
            // FFT of 960 samples.
            for (int i = 0; i < kErbWidths[b]; ++i, ++bin) power += std::norm(x[bin]);
            // The small constant keeps the logarithm finite; a band with no power reads -100 dB.
            const float v = 10.0f * std::log10(power / static_cast<float>(kErbWidths[b]) + 1e-10f);
            // The average takes in the new value first, and the feature is the distance from the
            // updated average. With an average of -60 and a new level of -50, it becomes -59.9 and
            // the feature is 9.9 / 40, about 0.25.
            mean_norm[b] = v * (1.0f - kAlpha) + mean_norm[b] * kAlpha;
            erb_history[2][b] = taps.feat_erb[b] = (v - mean_norm[b]) / 40.0f;
        }
        for (int f = 0; f < kDfnDfBins; ++f) {
            unit_norm[f] = std::abs(x[f]) * (1.0f - kAlpha) + unit_norm[f] * kAlpha;
            // Divides by the root of the average magnitude, which evens out loud and soft bins. A
            // bin steady at magnitude 0.0004 gets a scale of 50 and comes out at 0.02.
            const float scale = 1.0f / std::sqrt(unit_norm[f]);
            spec_history[2][f] = taps.feat_spec[f] = x[f].real() * scale;
            spec_history[2][kDfnDfBins + f] = taps.feat_spec[kDfnDfBins + f] = x[f].imag() * scale;
        }
    }

    // Goes back to samples by overlap-add: the first half of this transform is added to the stored
    // second half of the last one. The window is applied again here, so a sample meets it twice on
    // its way through.
    void synthesise(const std::array<std::complex<float>, kDfnBins>& y, std::span<float> out) {
        for (int b = 0; b < kDfnBins; ++b) freq[b] = {y[b].real(), y[b].imag()};
        kiss_fftri(inverse, freq.data(), time.data());
        for (int i = 0; i < kDfnHop; ++i) {
            out[static_cast<std::size_t>(i)] = time[i] * window[i] + synthesis_mem[i];
            synthesis_mem[i] = time[kDfnHop + i] * window[kDfnHop + i];
        }
    }

    // The order of the tests matters, and a value equal to a threshold falls through to the next
    // one. With the defaults of -15, 30 and 20 dB, 35 passes through, 25 gets band gains and 10
    // gets gains and the deep filter.
    DeepFilterStage choose(float lsnr) const {
        if (lsnr < params.min_threshold_db) return DeepFilterStage::Zero;
        if (lsnr > params.erb_max_threshold_db) return DeepFilterStage::PassThrough;
        if (lsnr > params.filter_max_threshold_db) return DeepFilterStage::ErbOnly;
        return DeepFilterStage::ErbAndDeepFilter;
    }

    float step(std::span<const float> in, std::span<float> out) {
        float energy = 0.0f;
        for (float x : in) energy += std::isfinite(x) ? x * x : 0.0f;
        // Quiet means a mean square below 1e-7, or -70 dB against a level of 1. If quiet frames
        // all pass through, the count also rises at the end of step: it ends the first three
        // frames at 2, 4 and 6, and the fourth is skipped. A louder frame sets it back to 0.
        silent_frames = energy / static_cast<float>(kDfnHop) < 1e-7f ? silent_frames + 1 : 0;
        if (silent_frames > 5) {
            std::fill(out.begin(), out.end(), 0.0f);
            // An empty stage tells callers that the network did not run. The histories, recurrent
            // states and stored overlap stay as they were, and taps keeps the values of the last
            // frame that ran.
            stage.reset();
            return -15.0f;
        }

        analyse(in);
        features();
        encoder();
        const DeepFilterStage s = choose(taps.lsnr);
        stage = s;

        // Work is done on the spectrum two frames back, so the network has seen two later frames.
        // With the one-frame overlap the output trails the input by three frames, 1440 samples.
        const auto& target = spectrum_back(2);
        // A reference, so the later changes by the post filter and the attenuation limit show in
        // taps too.
        auto& y = taps.spectrum;
        switch (s) {
        case DeepFilterStage::Zero: std::fill(y.begin(), y.end(), std::complex<float>{}); break;
        // Passes the delayed spectrum and not the newest, which keeps the delay the same when the
        // stage changes.
        case DeepFilterStage::PassThrough: y = target; break;
        case DeepFilterStage::ErbOnly:
        case DeepFilterStage::ErbAndDeepFilter:
            erb_decoder();
            // Scales the bins of a band by the same real gain, which leaves their phase alone.
            for (int b = 0; b < kDfnBins; ++b) y[b] = target[b] * taps.m[band_of_bin[b]];
            break;
        }
        if (s == DeepFilterStage::ErbAndDeepFilter) {
            df_decoder();
            // Replaces the lowest 96 bins, so the band gains remain in effect just above them. The
            // sum uses the unchanged spectra from four frames back up to the newest, with the
            // target frame in the middle.
            for (int f = 0; f < kDfnDfBins; ++f) {
                std::complex<float> sum{};
                for (int o = 0; o < kDfnOrder; ++o) {
                    const std::complex<float> c(taps.coefs[static_cast<std::size_t>(f * 10 + 2 * o)],
                                                taps.coefs[static_cast<std::size_t>(f * 10 + 2 * o + 1)]);
                    const std::complex<float> x = spectrum_back(kDfnOrder - 1 - o)[f];
                    sum += std::complex<float>(x.real() * c.real() - x.imag() * c.imag(),
                                               x.real() * c.imag() + x.imag() * c.real());
                }
                y[f] = sum;
            }
        }
        const bool gains = s == DeepFilterStage::ErbOnly || s == DeepFilterStage::ErbAndDeepFilter;
        // Frames that were given gains or zeroed clear the count; pass-through frames raise it,
        // which shortens the wait until quiet input is skipped.
        silent_frames = gains || s == DeepFilterStage::Zero ? 0 : silent_frames + 1;

        if (params.post_filter && gains) {
            const float beta = params.post_filter_beta;
            for (int b = 0; b < kDfnBins; ++b) {
                // g is how much of the noisy magnitude is left, held above zero so that the ratio
                // below is not 0 / 0. A bin left whole (g = 1) keeps its level, while g = 0.5 with
                // beta 0.02 is scaled by 1.02 / 1.04, about 0.98, so weakened bins are weakened a
                // little more.
                const float g = std::clamp(std::abs(y[b]) / (std::abs(target[b]) + 1e-12f), 1e-12f, 1.0f);
                const float g2 = g * std::sin(std::numbers::pi_v<float> * g / 2.0f);
                const float ratio = g / g2;
                y[b] *= (1.0f + beta) / (1.0f + beta * ratio * ratio);
            }
        }
        const float limit = std::abs(params.attenuation_limit_db);
        // The default of 100 dB skips the mix. At 20 dB, lim is 0.1 and a tenth of the noisy
        // spectrum is blended back in; near 0 dB the output is the noisy spectrum alone. The mix
        // also applies after the Zero stage, so a limit leaves some sound there.
        if (limit < 100.0f) {
            const float lim = limit < 0.01f ? 1.0f : std::pow(10.0f, -limit / 20.0f);
            for (int b = 0; b < kDfnBins; ++b) y[b] = y[b] * (1.0f - lim) + target[b] * lim;
        }
        synthesise(y, out);
        return taps.lsnr;
    }
};

DeepFilterNet3::DeepFilterNet3(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here, where State is a complete type, as its unique_ptr requires for deletion.
DeepFilterNet3::~DeepFilterNet3() = default;

// Checks the parameters, then builds a State with its transforms, window and band map. Without a
// given isa it takes the best one the kernels report.
records::Result<std::unique_ptr<DeepFilterNet3>> DeepFilterNet3::create(std::shared_ptr<const DeepFilterModel> model,
                                                                        const DeepFilterParams& params,
                                                                        std::optional<kernels::Isa> isa) {
    using R = records::Result<std::unique_ptr<DeepFilterNet3>>;
    if (!model) return R::failure("no DeepFilterNet3 model");
    if (params.channels != 1) return R::failure("DeepFilterNet3 runs on one channel here, not " + std::to_string(params.channels));
    // A NaN threshold would make its comparison in choose() false without any sign of trouble, so
    // it is refused here.
    for (float v : {params.min_threshold_db, params.erb_max_threshold_db, params.filter_max_threshold_db,
                    params.attenuation_limit_db, params.post_filter_beta})
        if (!std::isfinite(v)) return R::failure("a DeepFilterNet3 parameter is not a number");
    if (params.post_filter_beta < 0.0f) return R::failure("the post filter's beta is negative");

    auto s = std::make_unique<State>();
    s->model = std::move(model);
    s->params = params;
    s->isa = isa.value_or(kernels::best_isa());
    s->k = &kernels::kernels(s->isa);
    s->forward = kiss_fftr_alloc(kDfnFft, 0, nullptr, nullptr);
    s->inverse = kiss_fftr_alloc(kDfnFft, 1, nullptr, nullptr);
    if (!s->forward || !s->inverse) return R::failure("out of memory");
    for (int i = 0; i < kDfnFft; ++i) {
        // The squares of this window at i and i + 480 add up to 1. Applied in analysis and again
        // in synthesis, it lets overlapping halves rebuild an unchanged signal at its own level.
        const double v = std::sin(std::numbers::pi * (i + 0.5) / kDfnFft);
        s->window[i] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * v * v));
    }
    int bin = 0;
    // Spreads the band index over its bins, so step() can look up a bin's gain directly: bins 0
    // and 1 are band 0, bins 2 and 3 band 1.
    for (int b = 0; b < kDfnErbBands; ++b)
        for (int i = 0; i < kErbWidths[b]; ++i) s->band_of_bin[bin++] = b;
    s->reset();
    return std::unique_ptr<DeepFilterNet3>(new DeepFilterNet3(std::move(s)));
}

records::Result<float> DeepFilterNet3::process(std::span<const float> noisy, std::span<float> enhanced) {
    // step() indexes both spans by the frame size without further tests, so other lengths must be
    // stopped here.
    if (noisy.size() != kDfnHop || enhanced.size() != kDfnHop)
        return records::Result<float>::failure("DeepFilterNet3 takes frames of 480 samples");
    return s_->step(noisy, enhanced);
}

// A reference into the instance: the next processed frame overwrites it, and it ends with the
// instance.
const DeepFilterTaps& DeepFilterNet3::taps() const { return s_->taps; }
std::optional<DeepFilterStage> DeepFilterNet3::stage() const { return s_->stage; }
kernels::Isa DeepFilterNet3::isa() const { return s_->isa; }

// ---- the runtime over the built-in files ----

namespace {

// Loads the built-in model on the first create and shares it with later instances, so the weights
// are in memory once. The outcome is kept either way.
class BuiltInRuntime final : public DeepFilterRuntime {
public:
    records::Result<std::unique_ptr<DeepFilterInstance>> create(const DeepFilterParams& params) override {
        using R = records::Result<std::unique_ptr<DeepFilterInstance>>;
        std::shared_ptr<const DeepFilterModel> model;
        {
            std::lock_guard lock(mutex_);
            if (!loaded_) {
                // Set before the attempt, so a failed load is not tried again; later calls get the
                // stored error.
                loaded_ = true;
                if (const auto files = built_in_deep_filter_files()) {
                    auto m = load_deep_filter_model(*files);
                    if (m)
                        model_ = *m;
                    else
                        error_ = m.error();
                } else {
                    error_ = kNoDeepFilterRuntime;
                }
            }
            if (!model_) return R::failure(error_);
            // Copied under the lock, so the instance can be built outside it and callers do not
            // wait for each other's set-up.
            model = model_;
        }
        auto net = DeepFilterNet3::create(std::move(model), params);
        if (!net) return R::failure(net.error());
        return std::unique_ptr<DeepFilterInstance>(std::move(*net));
    }

private:
    std::mutex mutex_;
    bool loaded_ = false;
    std::shared_ptr<const DeepFilterModel> model_;
    std::string error_;
};

}  // namespace

DeepFilterRuntime& built_in_deep_filter_runtime() {
    // Made on the first call, which C++ keeps safe between threads. Instances share ownership of
    // the model, so they do not depend on this object staying alive.
    static BuiltInRuntime runtime;
    return runtime;
}

}  // namespace tsn::dsp
