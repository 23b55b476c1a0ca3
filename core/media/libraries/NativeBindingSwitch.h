#pragma once
// Whether a scan uses the FFmpeg libraries in the process (probes, frame
// grabs) or only the ffmpeg tools. Set at the preparation of every scan
// (FfmpegEngine::SetUseNativeBinding, which also starts the scan's failure
// account) and read by every worker.

namespace qen {

class NativeBindingSwitch {
public:
    static void Set(bool on);
    static bool IsOn();
};

}  // namespace qen
