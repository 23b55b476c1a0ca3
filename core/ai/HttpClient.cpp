/*
 * Holds a copy of the given options, which are never changed afterwards.
 */
#include "core/ai/HttpClient.h"

namespace qen {

HttpClient::HttpClient(HttpClientOptions options) : Values(options) {}

}  // namespace qen
