#include "codec.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "codec_encode.h"

namespace codec {

namespace {

std::uint32_t get_le(ByteView in, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(in[at + static_cast<std::size_t>(i)]) << (8 * i);
    return v;
}

struct DecompressorFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};

// One decompressor per decoding thread, made on first use and kept: making
// one costs more than decoding a small tile.
std::unique_ptr<void, DecompressorFree>& decompressor_slot() {
    thread_local std::unique_ptr<void, DecompressorFree> handle;
    return handle;
}

tjhandle decompressor() {
    auto& handle = decompressor_slot();
    if (!handle) handle.reset(tjInitDecompress());
    return handle.get();
}

// A decompressor that failed midway can misread the next header, so it is
// not used again.
void drop_decompressor() { decompressor_slot().reset(); }

// Frame-sized pixel blocks given up by composition (a frame's decoded block,
// or the canvas's previous one), kept for the following frames of the same
// thread. The frame size rarely changes, and fresh memory costs a page fault
// per page, which can outweigh decoding the whole frame.
class BlockPool {
public:
    // A block of exactly `size` bytes; a kept one holds stale pixels.
    Bytes take(std::size_t size) {
        for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
            if (it->size() == size) {
                Bytes b = std::move(*it);
                free_.erase(std::next(it).base());
                return b;
            }
        }
        return Bytes(size);
    }

    void give(Bytes b) noexcept {
        if (b.empty() || b.size() > kMaxBlock) return;
        try {
            if (free_.size() >= kKeep) free_.erase(free_.begin());
            free_.push_back(std::move(b));
        } catch (const std::bad_alloc&) {
            // Keeping it is only an optimisation.
        }
    }

private:
    // The decoded block and the canvas's previous one.
    static constexpr std::size_t kKeep = 2;
    static constexpr std::size_t kMaxBlock = std::size_t{256} << 20;
    std::vector<Bytes> free_;
};

BlockPool& pool() {
    thread_local BlockPool p;
    return p;
}

// Stop on corrupt data instead of showing a half-grey tile, and cap the scans
// of a progressive image so that a crafted one cannot keep us busy.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

// TurboJPEG takes a mutable pointer but only reads the data.
unsigned char* jpeg_data(ByteView jpeg) { return const_cast<unsigned char*>(jpeg.data()); }

// Reads the JPEG's header only and checks its size against the tile head's.
Status check_tile_size(tjhandle d, ByteView jpeg, std::uint16_t w, std::uint16_t h) {
    int iw = 0, ih = 0, subsamp = 0, colorspace = 0;
    if (jpeg.empty()) return fail("imagem (JPEG inválido)");
    if (tjDecompressHeader3(d, jpeg_data(jpeg), jpeg.size(), &iw, &ih, &subsamp, &colorspace) != 0) {
        drop_decompressor();
        return fail("imagem (JPEG inválido)");
    }
    if (iw != w || ih != h) return fail(fmt::format("JPEG de {}x{}, esperado {}x{}", iw, ih, w, h));
    return {};
}

// True when the tiles are the whole picture: one whole-frame tile, or the
// host's complete grid of tiles in its order.
bool covers_frame(const DecodedFrame& f) {
    if (f.tiles.size() == 1) {
        const DecodedTile& t = f.tiles.front();
        return t.x == 0 && t.y == 0 && t.width == f.width && t.height == f.height;
    }
    if (f.tiles.size() < 2 || f.tiles.size() > (f.width / TILE_SIZE + 1) * (f.height / TILE_SIZE + 1)) return false;
    const auto grid = tile_grid(f.width, f.height);
    if (grid.size() != f.tiles.size()) return false;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        const DecodedTile& t = f.tiles[i];
        if (TileRect{t.x, t.y, t.width, t.height} != grid[i]) return false;
    }
    return true;
}

bool single_whole_tile(const DecodedFrame& f) {
    return f.tiles.size() == 1 && covers_frame(f);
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
    if (frame.width > MAX_FRAME_SIDE || frame.height > MAX_FRAME_SIDE)
        return fail(fmt::format("quadro de {}x{} grande demais", frame.width, frame.height));
    const std::uint32_t n = get_le(m, 9, 2);
    const std::uint64_t cover_limit = MAX_TILE_COVER * frame.width * frame.height;
    const std::size_t pitch = static_cast<std::size_t>(frame.width * 4);
    // A failed frame hands its block back for the next one.
    const auto failed = [&frame](std::string text) -> Result<DecodedFrame> {
        pool().give(std::move(frame.pixels));
        return fail(std::move(text));
    };
    std::uint64_t covered = 0;
    std::size_t p = 11;
    try {
        // Every tile needs at least its head, so the message bounds the count.
        frame.tiles.reserve(std::min<std::size_t>(n, (m.size() - p) / 12));
        for (std::uint32_t i = 0; i < n; ++i) {
            if (m.size() - p < 12) return failed("mensagem curta demais");
            const auto x = static_cast<std::uint16_t>(get_le(m, p, 2));
            const auto y = static_cast<std::uint16_t>(get_le(m, p + 2, 2));
            const auto w = static_cast<std::uint16_t>(get_le(m, p + 4, 2));
            const auto h = static_cast<std::uint16_t>(get_le(m, p + 6, 2));
            const std::size_t len = get_le(m, p + 8, 4);
            if (m.size() - p - 12 < len) return failed("mensagem curta demais");
            if (w == 0 || h == 0 || x + w > frame.width || y + h > frame.height) return failed("bloco fora da tela");
            covered += std::uint64_t{w} * h;
            if (covered > cover_limit) return failed("blocos demais para o tamanho do quadro");
            const ByteView jpeg = m.subspan(p + 12, len);
            tjhandle d = decompressor();
            if (!d) return failed("imagem (contexto)");
            if (auto ok = check_tile_size(d, jpeg, w, h); !ok) return failed(ok.error());
            if (frame.pixels.empty()) frame.pixels = pool().take(pitch * frame.height);
            std::uint8_t* to = frame.pixels.data() + static_cast<std::size_t>(y) * pitch + std::size_t{x} * 4;
            if (tjDecompress2(d, jpeg_data(jpeg), jpeg.size(), to, w, static_cast<int>(pitch), h, TJPF_BGRX,
                              kDecodeFlags) != 0) {
                drop_decompressor();
                return failed("imagem (JPEG inválido)");
            }
            frame.tiles.push_back(DecodedTile{x, y, w, h});
            p += 12 + len;
        }
    } catch (const std::bad_alloc&) {
        return failed("imagem (memória)");
    }
    return frame;
}

bool is_late(std::uint32_t sequence, std::uint32_t last) {
    const std::uint32_t behind = last - sequence;
    return behind != 0 && behind <= LATE_FRAME_WINDOW;
}

std::uint32_t compose(DecodedFrame frame, FrameBuffer& canvas) {
    const bool resized = canvas.width != frame.width || canvas.height != frame.height;
    // Only a frame as decoding makes it carries tiles; any other drops them.
    if (frame.pixels.size() != frame.width * frame.height * 4) frame.tiles.clear();
    if (!frame.tiles.empty() && covers_frame(frame)) {
        // The decoded block is the new picture: it becomes the canvas.
        canvas.width = frame.width;
        canvas.height = frame.height;
        canvas.pixels.swap(frame.pixels);
        pool().give(std::move(frame.pixels));
        return frame.sequence;
    }
    if (resized) {
        canvas.width = frame.width;
        canvas.height = frame.height;
        try {
            canvas.pixels.assign(static_cast<std::size_t>(frame.width * frame.height * 4), 0);
        } catch (const std::bad_alloc&) {
            // Nothing to draw into; the next frame tries again, as its size differs.
            canvas = FrameBuffer{};
            pool().give(std::move(frame.pixels));
            return frame.sequence;
        }
    }
    const std::size_t pitch = static_cast<std::size_t>(canvas.width * 4);
    for (const DecodedTile& t : frame.tiles) {
        if (t.x + t.width > frame.width || t.y + t.height > frame.height) continue;
        const std::size_t at = static_cast<std::size_t>(t.y * canvas.width + t.x) * 4;
        const std::size_t row = static_cast<std::size_t>(t.width * 4);
        std::uint8_t* to = canvas.pixels.data() + at;
        const std::uint8_t* from = frame.pixels.data() + at;
        for (std::uint64_t r = 0; r < t.height; ++r, to += pitch, from += pitch) std::memcpy(to, from, row);
    }
    pool().give(std::move(frame.pixels));
    return frame.sequence;
}

std::uint32_t compose(DecodedFrame frame, FrameBuffer& canvas, ComposeHistory& history) {
    const bool resized = canvas.width != frame.width || canvas.height != frame.height;
    if (!resized && !single_whole_tile(frame) && history.last_sequence &&
        is_late(frame.sequence, *history.last_sequence)) {
        pool().give(std::move(frame.pixels));
        return frame.sequence;
    }
    history.last_sequence = frame.sequence;
    return compose(std::move(frame), canvas);
}

}  // namespace codec
