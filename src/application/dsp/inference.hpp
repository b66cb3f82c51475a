#pragma once
// The neural-network inference engine behind the DPDFNet denoiser: it reads an ONNX model from
// memory, shows the model's properties by name, lets the input types and shapes be fixed before
// it optimises the model, and runs the optimised plan from per-user run states.
//
//   auto model = engine.read_onnx(bytes);                 // Result<unique_ptr<Model>>
//   auto text = (*model)->property("onnx.metadata_props.n_fft");
//   (*model)->declare_input(0, ElementType::F32, {1, 1, 481, 2});
//   (*model)->optimize();  auto plan = (*model)->into_plan();
//   auto state = (*plan)->new_run_state();  auto outputs = (*state)->run(std::move(inputs));
//
// Errors are the engine's own texts and pass through as they come. This build carries no engine:
// `inference_engine()` refuses every model, so the mode that needs one falls back.

#include "records/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::dsp::inference {

enum class ElementType : std::uint8_t { F32, F64, I32, I64, Text };

struct Tensor {
    ElementType type = ElementType::F32;
    std::vector<std::int64_t> shape;
    std::vector<float> values;  // the data when `type` is F32
};

// Runs the plan for one user; one thread at a time.
class RunState {
public:
    virtual ~RunState() = default;
    // Inputs and outputs by position.
    virtual records::Result<std::vector<Tensor>> run(std::vector<Tensor> inputs) = 0;
};

// The optimised, runnable model: read-only, shared by every user.
class Plan {
public:
    virtual ~Plan() = default;
    virtual records::Result<std::unique_ptr<RunState>> new_run_state() const = 0;
};

class Model {
public:
    virtual ~Model() = default;
    // None when the model has no property of that name; else its text, or the engine's type
    // error when the value is not a text scalar.
    virtual std::optional<records::Result<std::string>> property(std::string_view name) const = 0;
    // Fixes the type and shape of one input; the error text, or none.
    virtual std::optional<std::string> declare_input(std::size_t position, ElementType type,
                                                     std::vector<std::int64_t> shape) = 0;
    virtual std::optional<std::string> optimize() = 0;
    virtual records::Result<std::shared_ptr<const Plan>> into_plan() = 0;
};

class InferenceEngine {
public:
    virtual ~InferenceEngine() = default;
    virtual records::Result<std::unique_ptr<Model>> read_onnx(std::span<const std::uint8_t> bytes) = 0;
};

inline constexpr const char* kNoInferenceEngine = "no neural-network inference engine is built into this program";

// The engine of this build: it refuses every model with kNoInferenceEngine.
InferenceEngine& inference_engine();

}  // namespace tsn::dsp::inference
