#pragma once
// The image embedder: runs the image model through ONNX Runtime on batches
// of 224x224 RGB frames and gives one L2-normalised vector per frame (384
// values for the installed model), or its quantized form.
//
// The model's first input takes [n, 3, 224, 224] floats, each byte
// normalised per channel with the ImageNet mean and deviation. The vector is
// read from the output "image_embeds" when the model has one, else from
// "pooler_output", else from the first output, at token 0 when that output
// has rank 3 ([n, tokens, width]).
//
// One embedder serves one batch at a time: callers that share it serialise
// their calls. Within a batch the runtime uses up to the intra-op thread
// count (half the processors, 1 to 8), leaving the rest to the decoders.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/ai/EmbeddingMath.h"
#include "core/media/frames/FramePool.h"

namespace qen {

class OnnxEmbedder {
public:
    // Loads the runtime (OnnxRuntimeLibrary) and creates the session over
    // the model file. Throws OnnxRuntimeLoadException or OnnxRuntimeException
    // (missing or damaged model, refused option, a model without inputs or
    // outputs).
    explicit OnnxEmbedder(const std::string& modelPath);
    // The same with a given intra-op thread count, for measurements.
    OnnxEmbedder(const std::string& modelPath, int intraOpThreads);
    ~OnnxEmbedder();
    OnnxEmbedder(const OnnxEmbedder&) = delete;
    OnnxEmbedder& operator=(const OnnxEmbedder&) = delete;

    // One normalised vector per frame, in order. No frame: an empty result,
    // and the model is not run. A frame that is not exactly 150,528 bytes
    // fails the whole batch with std::invalid_argument before anything runs;
    // a failing run throws OnnxRuntimeException. No partial result.
    std::vector<std::vector<float>> EmbedBatch(std::span<const AiFrameBuffer> frames);
    std::vector<QuantizedEmbedding> EmbedBatchQuantized(std::span<const AiFrameBuffer> frames);

    // Scales v to unit length (sum of squares in double precision); a zero
    // vector stays zero.
    static void Normalize(std::span<float> v);

    // Releases the session; later calls do nothing. Embedding afterwards
    // throws std::logic_error.
    void Dispose();

    const std::string& InputName() const { return Input; }
    const std::string& OutputName() const { return Output; }
    bool ReadsFirstToken() const { return FirstToken; }
    int IntraOpThreads() const { return Threads; }

    // The intra-op thread count for a processor count: half of it, 1 to 8.
    static int IntraOpThreadCount(unsigned processorCount);

    // The value of channel c (0 red, 1 green, 2 blue) for a byte, exactly as
    // the input tensor holds it.
    static float NormalizedChannelValue(std::uint8_t value, int channel);

private:
    struct Session;
    std::unique_ptr<Session> Impl;  // absent once disposed
    std::string Input;
    std::string Output;
    bool FirstToken = false;
    int Threads = 1;
};

}  // namespace qen
