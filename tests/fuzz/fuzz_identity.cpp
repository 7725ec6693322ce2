// identity.txt: any text is refused or gives an ID and a secret that pass
// their rules, and what it gives, saved and loaded again, is the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Sandbox sandbox;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto pair = identity::parse_file(text);
    if (!pair) return 0;
    const auto& [id, secret] = *pair;
    fuzz::require(id.size() == 9 && id[0] != '0', "nine digits, the first not 0");
    for (char c : id) fuzz::require(c >= '0' && c <= '9', "the ID is digits");
    fuzz::require(secret.size() == 32, "a 32-digit secret");

    const auto file = sandbox.home() / "appdata" / "identity.txt";
    fuzz::require(identity::save(Identity{id, secret, file}).has_value(), "the identity saves");
    const auto loaded = identity::load_identity(file, [](std::span<std::uint8_t>) {
        fuzz::require(false, "a saved identity is read back, not made anew");
    });
    fuzz::require(loaded.id == id && loaded.secret == secret, "the identity survives a save and a load");
    return 0;
}
