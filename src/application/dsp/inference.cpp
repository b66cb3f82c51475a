/*
 * Supplies the process-wide engine, a stateless static object whose read_onnx ignores its bytes
 * and answers with an error, so callers never receive a model.
 */
#include "application/dsp/inference.hpp"

namespace tsn::dsp::inference {
namespace {

class AbsentEngine final : public InferenceEngine {
public:
    records::Result<std::unique_ptr<Model>> read_onnx(std::span<const std::uint8_t>) override {
        return records::Result<std::unique_ptr<Model>>::failure(kNoInferenceEngine);
    }
};

}  // namespace

InferenceEngine& inference_engine() {
    static AbsentEngine engine;
    return engine;
}

}  // namespace tsn::dsp::inference
