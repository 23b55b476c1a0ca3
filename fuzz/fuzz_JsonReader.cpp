// The pull JSON reader: every token and every typed value of it.
#include "core/common/JsonReader.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        qen::JsonReader reader(qen::fuzz::AsText(data, size));
        // Reads tokens to the end; an exception thrown anywhere ends the input quietly.
        while (reader.Read()) {
            if (reader.TokenType() == qen::JsonTokenType::Number) {
                // A throw from one getter skips the getters after it for this token, yet the loop
                // keeps reading.
                try {
                    (void)reader.GetDouble();
                    (void)reader.GetFloat();
                    (void)reader.GetInt64();
                } catch (const std::exception&) {
                }
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
