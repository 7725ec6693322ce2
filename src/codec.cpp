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

// Tiles covering less than 1 / kPackBelow of the frame are packed.
constexpr std::uint64_t kPackBelow = 4;

// The area of the tile heads that lie in the frame, read up to the first that
// does not or that ends the message early, or until the cover limit; decoding
// reports the failure itself, in its order of checks.
std::uint64_t heads_area(ByteView m, std::uint32_t n, std::uint64_t width, std::uint64_t height,
                         std::uint64_t cover_limit) {
    std::uint64_t covered = 0;
    std::size_t p = 11;
    for (std::uint32_t i = 0; i < n && m.size() - p >= 12; ++i) {
        const std::uint64_t x = get_le(m, p, 2), y = get_le(m, p + 2, 2);
        const std::uint64_t w = get_le(m, p + 4, 2), h = get_le(m, p + 6, 2);
        const std::size_t len = get_le(m, p + 8, 4);
        if (m.size() - p - 12 < len || w == 0 || h == 0 || x + w > width || y + h > height) break;
        if (covered + w * h > cover_limit) break;
        covered += w * h;
        p += 12 + len;
    }
    return covered;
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
    if (frame.width > MAX_FRAME_SIDE || frame.height > MAX_FRAME_SIDE ||
        frame.width * frame.height > MAX_FRAME_AREA)
        return fail(fmt::format("quadro de {}x{} grande demais", frame.width, frame.height));
    const std::uint32_t n = get_le(m, 9, 2);
    const std::uint64_t cover_limit = MAX_TILE_COVER * frame.width * frame.height;
    const std::uint64_t covered_heads = heads_area(m, n, frame.width, frame.height, cover_limit);
    // Sparse tiles are packed, so that their memory follows their area.
    frame.packed = covered_heads * kPackBelow < frame.width * frame.height;
    const std::size_t frame_pitch = static_cast<std::size_t>(frame.width * 4);
    std::size_t packed_at = 0;
    // A failed frame hands its block back for the next one.
    const auto failed = [&frame](std::string text) -> Result<DecodedFrame> {
        if (!frame.packed) pool().give(std::move(frame.pixels));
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
            std::uint8_t* to = nullptr;
            std::size_t pitch = frame_pitch;
            if (frame.packed) {
                // Sized from the heads that passed their checks; a tile beyond them fails above.
                if (frame.pixels.empty()) frame.pixels = Bytes(static_cast<std::size_t>(covered_heads * 4));
                pitch = std::size_t{w} * 4;
                if (frame.pixels.size() - packed_at < pitch * h) return failed("imagem (memória)");
                to = frame.pixels.data() + packed_at;
                packed_at += pitch * h;
            } else {
                if (frame.pixels.empty()) frame.pixels = pool().take(frame_pitch * frame.height);
                to = frame.pixels.data() + static_cast<std::size_t>(y) * frame_pitch + std::size_t{x} * 4;
            }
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
    if (frame.packed && packed_at != frame.pixels.size()) frame.pixels.resize(packed_at);
    return frame;
}

bool is_late(std::uint32_t sequence, std::uint32_t last) {
    const std::uint32_t behind = last - sequence;
    return behind != 0 && behind <= LATE_FRAME_WINDOW;
}

namespace {

// Packed blocks vary in size, so only frame-sized ones are worth keeping.
void give_back(DecodedFrame& frame) noexcept {
    if (!frame.packed) pool().give(std::move(frame.pixels));
}

// True when the pixels are laid out as decoding lays them for these tiles.
bool well_formed(const DecodedFrame& f) {
    if (!f.packed) return f.pixels.size() == f.width * f.height * 4;
    std::uint64_t bytes = 0;
    for (const DecodedTile& t : f.tiles) {
        if (t.x + t.width > f.width || t.y + t.height > f.height) return false;
        bytes += t.width * t.height * 4;
    }
    return bytes == f.pixels.size();
}

}  // namespace

std::uint32_t compose(DecodedFrame frame, FrameBuffer& canvas) {
    const bool resized = canvas.width != frame.width || canvas.height != frame.height;
    // Only a frame as decoding makes it carries tiles; any other drops them.
    if (!well_formed(frame)) frame.tiles.clear();
    if (!frame.packed && !frame.tiles.empty() && covers_frame(frame)) {
        // The decoded block is the new picture: it becomes the canvas.
        canvas.width = frame.width;
        canvas.height = frame.height;
        canvas.pixels.swap(frame.pixels);
        canvas.changed.reset_to({0, 0, canvas.width, canvas.height});
        pool().give(std::move(frame.pixels));
        return frame.sequence;
    }
    if (resized && frame.tiles.empty() && frame.width * frame.height != 0) {
        // Nothing to draw at the new size yet: the canvas keeps its picture
        // until tiles arrive for that size, so an empty frame costs nothing.
        give_back(frame);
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
            give_back(frame);
            return frame.sequence;
        }
        canvas.changed.reset_to({0, 0, canvas.width, canvas.height});
    }
    const std::size_t pitch = static_cast<std::size_t>(canvas.width * 4);
    std::size_t packed_at = 0;
    for (const DecodedTile& t : frame.tiles) {
        if (t.x + t.width > frame.width || t.y + t.height > frame.height) continue;
        const std::size_t at = static_cast<std::size_t>(t.y * canvas.width + t.x) * 4;
        const std::size_t row = static_cast<std::size_t>(t.width * 4);
        std::uint8_t* to = canvas.pixels.data() + at;
        const std::uint8_t* from = frame.pixels.data() + (frame.packed ? packed_at : at);
        const std::size_t from_pitch = frame.packed ? row : pitch;
        packed_at += row * t.height;
        for (std::uint64_t r = 0; r < t.height; ++r, to += pitch, from += from_pitch) std::memcpy(to, from, row);
        canvas.changed.add({t.x, t.y, t.width, t.height});
    }
    give_back(frame);
    return frame.sequence;
}

std::uint32_t compose(DecodedFrame frame, FrameBuffer& canvas, ComposeHistory& history) {
    const bool resized = canvas.width != frame.width || canvas.height != frame.height;
    if (!resized && !single_whole_tile(frame) && history.last_sequence &&
        is_late(frame.sequence, *history.last_sequence)) {
        give_back(frame);
        return frame.sequence;
    }
    history.last_sequence = frame.sequence;
    return compose(std::move(frame), canvas);
}

}  // namespace codec
