#pragma once
// The analysis of an image entry: its gray frame, its size, its date taken,
// and its AI frame for the embedding stage.

#include "core/catalogue/DatabaseWrapper.h"
#include "core/media/frames/IEmbeddingFrameSink.h"

namespace qen {

class Logger;
class Settings;

namespace detail {

// The image's gray frame under 0.0, its size as media information and
// (with UseExifCreationDate) its date taken; the AI frame goes to the sink
// (may be null) when it wants one. False with ThumbnailError when no frame
// could be made, with TooDark when the frame is dark; the reasons go to
// `log`. Throws only OperationCanceled.
bool GetGrayBytesFromImage(const FileEntryPtr& entry, const Settings& settings,
                           bool extendedLogging, IEmbeddingFrameSink* sink, Logger& log);

}  // namespace detail
}  // namespace qen
