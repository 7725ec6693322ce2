#include "codec.h"

#include <algorithm>
#include <cstring>

namespace codec {

namespace {

std::uint32_t get_le(ByteView in, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(in[at + static_cast<std::size_t>(i)]) << (8 * i);
    return v;
}

// Will decode the JPEG into blue-green-red-unused pixels of exactly the
// tile's size; until the decoder is there no tile decodes.
Result<Bytes> decode_tile(ByteView jpeg, std::uint16_t w, std::uint16_t h) {
    (void)jpeg;
    (void)w;
    (void)h;
    return fail("imagem (JPEG inválido)");
}

}  // namespace

Result<DecodedFrame> decode_frame(ByteView m) {
    if (m.empty() || m[0] != 1) return fail("não é um quadro de tela");
    if (m.size() < 9) return fail("mensagem curta demais");
    DecodedFrame frame;
    frame.sequence = get_le(m, 1, 4);
    frame.width = get_le(m, 5, 2);
    frame.height = get_le(m, 7, 2);
    if (m.size() < 11) return fail("mensagem curta demais");
    const std::uint32_t n = get_le(m, 9, 2);
    std::size_t p = 11;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (m.size() - p < 12) return fail("mensagem curta demais");
        const auto x = static_cast<std::uint16_t>(get_le(m, p, 2));
        const auto y = static_cast<std::uint16_t>(get_le(m, p + 2, 2));
        const auto w = static_cast<std::uint16_t>(get_le(m, p + 4, 2));
        const auto h = static_cast<std::uint16_t>(get_le(m, p + 6, 2));
        const std::size_t len = get_le(m, p + 8, 4);
        if (m.size() - p - 12 < len) return fail("mensagem curta demais");
        if (w == 0 || h == 0 || x + w > frame.width || y + h > frame.height) return fail("bloco fora da tela");
        auto pixels = decode_tile(m.subspan(p + 12, len), w, h);
        if (!pixels) return fail(pixels.error());
        frame.tiles.push_back(DecodedTile{x, y, w, h, std::move(*pixels)});
        p += 12 + len;
    }
    return frame;
}

std::uint32_t compose(DecodedFrame frame, FrameBuffer& canvas) {
    if (canvas.width != frame.width || canvas.height != frame.height) {
        canvas.width = frame.width;
        canvas.height = frame.height;
        canvas.pixels.assign(static_cast<std::size_t>(frame.width * frame.height * 4), 0);
    }
    for (const DecodedTile& t : frame.tiles) {
        const std::size_t row = static_cast<std::size_t>(t.width * 4);
        for (std::uint64_t r = 0; r < t.height; ++r)
            std::memcpy(canvas.pixels.data() + ((t.y + r) * canvas.width + t.x) * 4, t.pixels.data() + r * row, row);
    }
    return frame.sequence;
}

}  // namespace codec
