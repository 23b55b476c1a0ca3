/*
 * Turns batches of RGB24 frames into unit-length embedding rows by running an ONNX Runtime
 * session. The constructor opens the session from the checked model file, records the first input
 * name and every output name, picks one output, and requires it to give 384 values per frame,
 * embedding a probe frame when the model leaves that width open. EmbedBatch converts each frame
 * into planar normalised floats through a shared per-channel lookup table. It then runs the
 * session on a tensor built over the reused Impl->Input buffer, copies one row per frame from the
 * chosen output and normalises it. EmbedBatchQuantized quantizes those rows, and Dispose drops
 * Impl so that later embedding calls throw.
 */
#include "core/ai/OnnxEmbedder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/ai/OnnxRuntimeApi.h"
#include "core/ai/OnnxRuntimeException.h"
#include "core/platform/TrustedFile.h"

namespace qen {
namespace {

using detail::OnnxRuntimeApi;

// There are three such planes per frame, so each frame's block of kFrameBytes floats holds its
// red, green and blue planes in turn.
constexpr std::size_t kPlane = std::size_t{FramePool::kWidth} * FramePool::kHeight;  // 50,176
// The mean and deviation are on the 0..1 scale, in red, green, blue order; the table multiplies
// both by 255 so that raw bytes need no division.
constexpr std::array<float, 3> kMean = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kStd = {0.229f, 0.224f, 0.225f};

// Every byte's normalised value per channel; computed once, so a frame costs
// three table look-ups per pixel.
struct ChannelTable {
    std::array<std::array<float, 256>, 3> Values;
    // Each entry is (v / 255 - mean) / std, computed as (v - 255 mean) / (255 std); for red, byte
    // 0 gives about -2.118 and byte 255 about 2.249.
    ChannelTable() {
        for (int c = 0; c < 3; ++c) {
            const float m = 255.0f * kMean[c];
            const float s = 1.0f / (255.0f * kStd[c]);
            for (int v = 0; v < 256; ++v)
                Values[c][v] = (static_cast<float>(v) - m) * s;
        }
    }
};

// As a function-local static, the table is built once on first use, with initialisation that C++
// makes thread-safe, and every embedder shares it.
const ChannelTable& Table() {
    static const ChannelTable table;
    return table;
}

// Copies a name the runtime allocated, then frees it with the same allocator; a null name gives an
// empty string.
std::string TakeName(const OnnxRuntimeApi& ort, OrtAllocator* allocator, char* name) {
    std::string text = name ? name : "";
    if (name)
        ort.Check(ort.Api->AllocatorFree(allocator, name));
    return text;
}

// The runtime's session of the model. The model is read from the file that
// was checked, by its descriptor; a missing one is left to the runtime to
// report.
detail::OrtSessionPtr OpenSession(const OnnxRuntimeApi& ort, const std::string& modelPath,
                                  int intraOpThreads) {
    // The options only configure session creation; the owning pointer releases them when the
    // function returns or throws.
    OrtSessionOptions* rawOptions = nullptr;
    ort.Check(ort.Api->CreateSessionOptions(&rawOptions));
    detail::OrtSessionOptionsPtr options(rawOptions);
    ort.Check(ort.Api->SetIntraOpNumThreads(options.get(), intraOpThreads));
    std::error_code ec;
    // When no absolute path can be formed, the path as given is opened instead.
    const std::string fullPath = std::filesystem::absolute(modelPath, ec).string();
    std::string problem;
    bool missing = false;
    const FileDescriptor model = TrustedFile::Open(ec ? modelPath : fullPath, problem, &missing);
    // A file that exists but fails the check stops loading here; only a missing file falls through
    // to the runtime.
    if (!model.IsValid() && !missing)
        throw OnnxRuntimeException(ORT_NO_SUCHFILE, "The model is not used: " + problem + ".");
    // The open descriptor in model lives until the function returns, past CreateSession, so the
    // runtime reads the very file that was checked.
    const std::string source =
        model.IsValid() ? TrustedFile::DescriptorPath(model.Get()) : modelPath;
    OrtSession* session = nullptr;
    ort.Check(ort.Api->CreateSession(ort.Env, source.c_str(), options.get(), &session));
    return detail::OrtSessionPtr(session);
}

// The frames as the input tensor holds them: per frame, a plane of each
// channel's normalised values.
void FillInput(std::span<const AiFrameBuffer> frames, std::vector<float>& input) {
    // The buffer is reused across batches, and resize keeps its capacity, so batches of an equal
    // or smaller size do not reallocate.
    input.resize(frames.size() * FramePool::kFrameBytes);
    const ChannelTable& table = Table();
    // Interleaved bytes become planes: pixel k's red byte at 3k goes to red[k], its green byte at
    // 3k+1 to green[k] and its blue byte at 3k+2 to blue[k].
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::uint8_t* rgb = frames[i].data();
        float* red = input.data() + i * FramePool::kFrameBytes;
        float* green = red + kPlane;
        float* blue = green + kPlane;
        for (std::size_t k = 0; k < kPlane; ++k) {
            red[k] = table.Values[0][rgb[3 * k]];
            green[k] = table.Values[1][rgb[3 * k + 1]];
            blue[k] = table.Values[2][rgb[3 * k + 2]];
        }
    }
}

// The dimensions and element count of the run's chosen output, which must
// be a tensor of 32-bit floats with at least one dimension, none empty.
struct OutputShape {
    std::vector<std::int64_t> Dims;
    std::size_t Elements = 0;
};

OutputShape ReadOutputShape(const OnnxRuntimeApi& ort, OrtValue* chosen,
                            const std::string& output) {
    int isTensor = 0;
    // A null output is refused without asking the runtime anything about it.
    if (chosen)
        ort.Check(ort.Api->IsTensor(chosen, &isTensor));
    if (!chosen || !isTensor)
        throw OnnxRuntimeException(ORT_FAIL,
                                   "The model's output '" + output + "' is not a tensor.");
    OrtTensorTypeAndShapeInfo* rawInfo = nullptr;
    ort.Check(ort.Api->GetTensorTypeAndShape(chosen, &rawInfo));
    detail::OrtTensorInfoPtr info(rawInfo);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    ort.Check(ort.Api->GetTensorElementType(info.get(), &type));
    std::size_t rank = 0;
    ort.Check(ort.Api->GetDimensionsCount(info.get(), &rank));
    OutputShape shape;
    shape.Dims.resize(rank);
    if (rank > 0)
        ort.Check(ort.Api->GetDimensions(info.get(), shape.Dims.data(), rank));
    // Elements is the tensor's total value count, the bound that EmbedBatch checks its row reads
    // against.
    ort.Check(ort.Api->GetTensorShapeElementCount(info.get(), &shape.Elements));
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw OnnxRuntimeException(
            ORT_FAIL, "The model's output '" + output + "' does not hold 32-bit floats.");
    if (rank == 0)
        throw OnnxRuntimeException(ORT_FAIL, "The model's output '" + output + "' has rank 0.");
    // Because no dimension is zero or negative, the caller can use dims.back() as a row width and
    // dims[1] as a token count.
    if (std::any_of(shape.Dims.begin(), shape.Dims.end(), [](std::int64_t d) { return d <= 0; }))
        throw OnnxRuntimeException(ORT_FAIL, "The model's output '" + output + "' is empty.");
    return shape;
}

}  // namespace

// Holds every runtime handle the embedder uses, so resetting Impl releases all of them at once.
struct OnnxEmbedder::Session {
    detail::OrtSessionPtr Handle;
    detail::OrtMemoryInfoPtr Memory;
    std::vector<std::string> OutputNames;
    // These pointers are built only after every name is in OutputNames, since adding more strings
    // could move the earlier ones and leave their pointers dangling.
    std::vector<const char*> OutputNamePointers;  // into OutputNames
    std::size_t OutputIndex = 0;
    std::vector<float> Input;  // the input tensor, kept between batches
};

int OnnxEmbedder::IntraOpThreadCount(unsigned processorCount) {
    // For example, 12 processors give 6 threads, 32 give 8, and 1 gives 1.
    return std::clamp(static_cast<int>(processorCount / 2), 1, 8);
}

float OnnxEmbedder::NormalizedChannelValue(std::uint8_t value, int channel) {
    // at throws std::out_of_range for any channel outside 0..2; a negative channel wraps to a huge
    // index and is refused too.
    return Table().Values.at(static_cast<std::size_t>(channel))[value];
}

namespace {

// The last dimension the model declares for the output, or 0 when it
// leaves it open (or declares none).
std::int64_t DeclaredWidth(const OnnxRuntimeApi& ort, OrtSession* session, std::size_t output) {
    OrtTypeInfo* rawType = nullptr;
    ort.Check(ort.Api->SessionGetOutputTypeInfo(session, output, &rawType));
    std::unique_ptr<OrtTypeInfo, void (*)(OrtTypeInfo*)> type(
        rawType, [](OrtTypeInfo* p) { OnnxRuntimeApi::Get().Api->ReleaseTypeInfo(p); });
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    ort.Check(ort.Api->CastTypeInfoToTensorInfo(type.get(), &tensor));
    // An output that is not a tensor has no tensor info and yields 0.
    if (!tensor)
        return 0;
    std::size_t rank = 0;
    ort.Check(ort.Api->GetDimensionsCount(tensor, &rank));
    if (rank == 0)
        return 0;
    std::vector<std::int64_t> dims(rank);
    ort.Check(ort.Api->GetDimensions(tensor, dims.data(), rank));
    // Negative values become 0, which tells the constructor to probe.
    return std::max<std::int64_t>(dims.back(), 0);
}

}  // namespace

OnnxEmbedder::OnnxEmbedder(const std::string& modelPath)
    : OnnxEmbedder(modelPath, IntraOpThreadCount(std::thread::hardware_concurrency())) {}

OnnxEmbedder::OnnxEmbedder(const std::string& modelPath, int intraOpThreads)
    : Impl(std::make_unique<Session>()), Threads(intraOpThreads) {
    const OnnxRuntimeApi& ort = OnnxRuntimeApi::Get();
    Impl->Handle = OpenSession(ort, modelPath, intraOpThreads);

    OrtAllocator* allocator = nullptr;
    ort.Check(ort.Api->GetAllocatorWithDefaultOptions(&allocator));
    std::size_t inputs = 0;
    ort.Check(ort.Api->SessionGetInputCount(Impl->Handle.get(), &inputs));
    if (inputs == 0)
        throw OnnxRuntimeException(ORT_INVALID_GRAPH, "The model has no inputs: " + modelPath);
    char* name = nullptr;
    ort.Check(ort.Api->SessionGetInputName(Impl->Handle.get(), 0, allocator, &name));
    // EmbedBatch only ever feeds input 0; any further inputs the model declares get no values.
    Input = TakeName(ort, allocator, name);

    std::size_t outputs = 0;
    ort.Check(ort.Api->SessionGetOutputCount(Impl->Handle.get(), &outputs));
    if (outputs == 0)
        throw OnnxRuntimeException(ORT_INVALID_GRAPH, "The model has no outputs: " + modelPath);
    // Every output is named here because EmbedBatch requests all of them in each run and then
    // picks one by OutputIndex.
    for (std::size_t i = 0; i < outputs; ++i) {
        name = nullptr;
        ort.Check(ort.Api->SessionGetOutputName(Impl->Handle.get(), i, allocator, &name));
        Impl->OutputNames.push_back(TakeName(ort, allocator, name));
    }
    for (const std::string& n : Impl->OutputNames)
        Impl->OutputNamePointers.push_back(n.c_str());

    auto find = [&](std::string_view wanted) {
        return std::find(Impl->OutputNames.begin(), Impl->OutputNames.end(), wanted);
    };
    auto chosen = find("image_embeds");
    if (chosen == Impl->OutputNames.end())
        chosen = find("pooler_output");
    // When neither named output exists, the first output is read, and FirstToken makes EmbedBatch
    // take token 0 of a rank-3 result.
    if (chosen == Impl->OutputNames.end()) {
        chosen = Impl->OutputNames.begin();
        FirstToken = true;
    }
    Output = *chosen;
    // The position in OutputNames equals the runtime's output index, because the names were read
    // in index order.
    Impl->OutputIndex = static_cast<std::size_t>(chosen - Impl->OutputNames.begin());

    OrtMemoryInfo* memory = nullptr;
    ort.Check(ort.Api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory));
    // The handle, memory info, Output, OutputIndex and FirstToken must all be set by now, since
    // the probe below runs the full EmbedBatch.
    Impl->Memory.reset(memory);

    // The caches and the comparisons hold embeddings of exactly this many
    // values: a model of another width would fail every cache save later,
    // so it is refused now. A width the model leaves open is found by
    // embedding one black frame.
    std::int64_t width = DeclaredWidth(ort, Impl->Handle.get(), Impl->OutputIndex);
    if (width <= 0) {
        // The probe takes the whole EmbedBatch path, so a model whose run fails also fails
        // construction here.
        const std::vector<AiFrameBuffer> probe(1, AiFrameBuffer(FramePool::kFrameBytes));
        width = static_cast<std::int64_t>(EmbedBatch(probe).at(0).size());
    }
    // For example, a declared [n, 512] output gives width 512 and is refused with that number in
    // the message.
    if (width != static_cast<std::int64_t>(EmbeddingMath::kDimensions)) {
        Impl.reset();
        throw OnnxRuntimeException(
            ORT_INVALID_GRAPH, "The model's output '" + Output + "' gives " +
                                   std::to_string(width) + " values per frame, not " +
                                   std::to_string(EmbeddingMath::kDimensions) + ": " + modelPath);
    }
}

OnnxEmbedder::~OnnxEmbedder() {
    Dispose();
}

void OnnxEmbedder::Dispose() {
    // Resetting an Impl that is already empty does nothing, so repeated calls and the destructor's
    // call are harmless.
    Impl.reset();
}

void OnnxEmbedder::Normalize(std::span<float> v) {
    double sum = 0.0;
    for (float x : v)
        sum += static_cast<double>(x) * static_cast<double>(x);
    // For example, {3, 4} sums to 25, giving a factor of 0.2 and the result {0.6, 0.8}. The 1e-12
    // floor keeps a zero vector at zero instead of dividing by zero, but a vector whose squares
    // sum below 1e-12 is scaled by 1e6 and stays shorter than one.
    const float factor = static_cast<float>(1.0 / std::sqrt(std::max(sum, 1e-12)));
    for (float& x : v)
        x = factor * x;
}

std::vector<std::vector<float>> OnnxEmbedder::EmbedBatch(std::span<const AiFrameBuffer> frames) {
    if (!Impl)
        throw std::logic_error("The embedder has been disposed.");
    const std::size_t n = frames.size();
    // The runtime itself fails on an empty batch; it is never asked.
    if (n == 0)
        return {};
    // Every size is checked before the shared input buffer is touched, so a rejected batch leaves
    // Impl->Input as the previous batch left it.
    for (const AiFrameBuffer& frame : frames) {
        if (frame.size() != FramePool::kFrameBytes)
            throw std::invalid_argument("Expected " + std::to_string(FramePool::kFrameBytes) +
                                        " bytes of RGB24, got " + std::to_string(frame.size()) +
                                        ".");
    }

    std::vector<float>& input = Impl->Input;
    FillInput(frames, input);

    const OnnxRuntimeApi& ort = OnnxRuntimeApi::Get();
    const std::array<std::int64_t, 4> inputShape = {static_cast<std::int64_t>(n), 3,
                                                    FramePool::kHeight, FramePool::kWidth};
    OrtValue* rawInput = nullptr;
    // The tensor is created over Impl->Input's memory with shape [n, 3, height, width]; inputValue
    // releases the tensor when EmbedBatch returns or throws.
    ort.Check(ort.Api->CreateTensorWithDataAsOrtValue(
        Impl->Memory.get(), input.data(), input.size() * sizeof(float), inputShape.data(),
        inputShape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &rawInput));
    detail::OrtValuePtr inputValue(rawInput);

    const std::size_t outputCount = Impl->OutputNames.size();
    std::vector<OrtValue*> rawOutputs(outputCount, nullptr);
    const char* inputName = Input.c_str();
    const OrtValue* inputs[] = {inputValue.get()};
    // Every output is requested, not only the chosen one, and the status is checked only after all
    // outputs have been taken into ownership.
    OrtStatus* status =
        ort.Api->Run(Impl->Handle.get(), nullptr, &inputName, inputs, 1,
                     Impl->OutputNamePointers.data(), outputCount, rawOutputs.data());
    // Every output the run produced is owned here from now on, also when the
    // run failed half-way.
    std::vector<detail::OrtValuePtr> outputs;
    outputs.reserve(outputCount);
    for (OrtValue* value : rawOutputs)
        outputs.emplace_back(value);
    ort.Check(status);

    OrtValue* chosen = outputs[Impl->OutputIndex].get();
    const OutputShape shape = ReadOutputShape(ort, chosen, Output);
    const std::vector<std::int64_t>& dims = shape.Dims;
    const std::size_t rank = dims.size();
    const std::size_t elements = shape.Elements;

    const auto width = static_cast<std::size_t>(dims.back());
    // Rows are dims.back() values wide. For a FirstToken rank-3 output [n, tokens, width], token 0
    // of frame i starts at i x tokens x width; for example, [2, 197, 384] gives a stride of
    // 75,648, so row 1 starts at 75,648.
    std::size_t stride = width;
    if (FirstToken && rank == 3)
        stride = static_cast<std::size_t>(dims[1]) * width;
    // The rows are read at i x stride: the output must hold them all.
    if ((n - 1) * stride + width > elements)
        throw OnnxRuntimeException(ORT_FAIL, "The model's output '" + Output + "' holds " +
                                                 std::to_string(elements) +
                                                 " values, too few for " + std::to_string(n) +
                                                 " rows of " + std::to_string(width) + ".");

    // Reaching this point means (n - 1) x stride + width fits: for [2, 197, 384] that is 76,032 of
    // 151,296 values, and n is at least 1, so n - 1 cannot wrap.
    float* data = nullptr;
    ort.Check(ort.Api->GetTensorMutableData(chosen, reinterpret_cast<void**>(&data)));
    // Each row is copied out of the runtime's tensor before the outputs are released on return,
    // then normalised in place.
    std::vector<std::vector<float>> result(n);
    for (std::size_t i = 0; i < n; ++i) {
        result[i].assign(data + i * stride, data + i * stride + width);
        Normalize(result[i]);
    }
    return result;
}

std::vector<QuantizedEmbedding> OnnxEmbedder::EmbedBatchQuantized(
    std::span<const AiFrameBuffer> frames) {
    // Errors from EmbedBatch propagate unchanged; each row is quantized by EmbeddingMath, so the
    // result keeps the frames' count and order.
    std::vector<std::vector<float>> rows = EmbedBatch(frames);
    std::vector<QuantizedEmbedding> result;
    result.reserve(rows.size());
    for (const std::vector<float>& row : rows)
        result.push_back(EmbeddingMath::QuantizeUnitVector(row));
    return result;
}

}  // namespace qen
