#pragma once
// The error of a failed ONNX Runtime call: the runtime's error code and its
// message. The text reads "[ErrorCode:<name>] <message>".

#include <stdexcept>
#include <string>

namespace qen {

class OnnxRuntimeException : public std::runtime_error {
public:
    // code is the runtime's OrtErrorCode (1 FAIL, 2 INVALID_ARGUMENT,
    // 3 NO_SUCHFILE, ... 7 INVALID_PROTOBUF, ...).
    OnnxRuntimeException(int code, const std::string& message)
        : std::runtime_error("[ErrorCode:" + CodeName(code) + "] " + message), Code(code) {}

    static constexpr const char* Kind() { return "OnnxRuntimeException"; }

    // The runtime's name of a code ("InvalidArgument"); the number for one it
    // does not define.
    static std::string CodeName(int code) {
        static const char* const kNames[] = {
            "Ok",          "Fail",           "InvalidArgument",  "NoSuchFile",
            "NoModel",     "EngineError",    "RuntimeException", "InvalidProtobuf",
            "ModelLoaded", "NotImplemented", "InvalidGraph",     "EPFail"};
        if (code >= 0 && code < static_cast<int>(std::size(kNames)))
            return kNames[code];
        return std::to_string(code);
    }

    const int Code;
};

// The runtime library could not be loaded, or it lacks what the embedder needs.
class OnnxRuntimeLoadException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static constexpr const char* Kind() { return "OnnxRuntimeLoadException"; }
};

}  // namespace qen
