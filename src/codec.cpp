#include "codec.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "codec_encode.h"
#include "le.h"

namespace codec {

namespace {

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
// per page, which can outweigh decoding the whole frame. What is kept counts
// against FRAME_MEMORY with the canvas beside it.
class BlockPool {
public:
    // A block of exactly `size` bytes; a kept one holds stale pixels. Kept
    // blocks of another size are of no use any more and go first.
    Bytes take(std::size_t size) {
        for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
            if (it->size() == size) {
                Bytes b = std::move(*it);
                free_.erase(std::next(it).base());
                return b;
            }
        }
        clear();
        return Bytes(size);
    }

    // `live`: the bytes the canvas holds beside the kept blocks. Only a
    // block of the canvas's own size is of use to the next frame; one of an
    // earlier size would only hold its memory until the size changes again.
    void give(Bytes b, std::size_t live) noexcept {
        if (b.empty() || b.size() != live || free_.size() >= kKeep) return;
        std::size_t kept = 0;
        for (const Bytes& f : free_) kept += f.size();
        if (live + kept + b.size() > FRAME_MEMORY) return;
        try {
            free_.push_back(std::move(b));
        } catch (const std::bad_alloc&) {
            // Keeping it is only an optimisation.
        }
    }

    void clear() noexcept { free_.clear(); }

    // Lets kept blocks go until `more` bytes fit beside them and the canvas
    // within `memory`.
    void fit(std::size_t live, std::size_t more, std::uint64_t memory) noexcept {
        std::size_t kept = 0;
        for (const Bytes& f : free_) kept += f.size();
        while (!free_.empty() && live + kept + more > memory) {
            kept -= free_.front().size();
            free_.erase(free_.begin());
        }
    }

private:
    // The decoded block and the canvas's previous one.
    static constexpr std::size_t kKeep = 2;
    std::vector<Bytes> free_;
};

BlockPool& pool() {
    thread_local BlockPool p;
    return p;
}

// Stop on corrupt data instead of showing a half-grey tile.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING;

// TurboJPEG takes a mutable pointer but only reads the data.
unsigned char* jpeg_data(ByteView jpeg) { return const_cast<unsigned char*>(jpeg.data()); }

// The size a JPEG declares, from its markers alone. Only what the host's
// encoder makes is taken: a baseline or extended sequential, Huffman-coded
// image of 8-bit samples whose first scan carries every component. Anything
// else (progressive, arithmetic-coded, lossless, several scans) would make
// the JPEG library keep whole-image buffers of its own.
Result<std::pair<std::uint16_t, std::uint16_t>> jpeg_size(ByteView j) {
    const auto invalid = [] { return fail("imagem (JPEG inválido)"); };
    const auto unsupported = [] { return fail("imagem (JPEG não suportado)"); };
    if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return invalid();
    std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
    std::size_t components = 0;
    for (std::size_t p = 2;;) {
        if (p >= j.size() || j[p] != 0xFF) return invalid();
        while (p < j.size() && j[p] == 0xFF) ++p;  // fill bytes
        if (p >= j.size()) return invalid();
        const std::uint8_t marker = j[p++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (marker == 0xD8 || marker == 0xD9 || marker == 0x00) return invalid();  // no scan comes
        if (j.size() - p < 2) return invalid();
        const std::size_t len = be::u16(j, p);
        if (len < 2 || j.size() - p < len) return invalid();
        const ByteView seg = j.subspan(p + 2, len - 2);
        p += len;
        switch (marker) {
            case 0xC0:  // baseline
            case 0xC1:  // extended sequential
                if (size || seg.size() < 6) return invalid();
                if (seg[0] != 8) return unsupported();
                size = std::pair{be::u16(seg, 3), be::u16(seg, 1)};
                components = seg[5];
                if (components != 1 && components != 3) return unsupported();
                break;
            case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7:  // progressive, lossless, differential
            case 0xC8: case 0xC9: case 0xCA: case 0xCB: case 0xCC:  // reserved, arithmetic-coded
            case 0xCD: case 0xCE: case 0xCF:
                return unsupported();
            case 0xDA:  // the first scan
                if (!size || seg.empty()) return invalid();
                if (seg[0] != components) return unsupported();
                return *size;
            default:
                break;
        }
    }
}

// Checks a tile's JPEG header against its head before any pixel memory is taken.
Status check_tile(ByteView jpeg, std::uint16_t w, std::uint16_t h) {
    auto size = jpeg_size(jpeg);
    if (!size) return fail(size.error());
    const auto [iw, ih] = *size;
    if (iw != w || ih != h) return fail(fmt::format("JPEG de {}x{}, esperado {}x{}", iw, ih, w, h));
    return {};
}

// Decodes one tile into `to`, rows `pitch` bytes apart.
Status decode_tile(ByteView jpeg, const DecodedTile& t, std::uint8_t* to, std::size_t pitch) {
    tjhandle d = decompressor();
    if (!d) return fail("imagem (contexto)");
    if (tjDecompress2(d, jpeg_data(jpeg), jpeg.size(), to, static_cast<int>(t.width), static_cast<int>(pitch),
                      static_cast<int>(t.height), TJPF_BGRX, kDecodeFlags) != 0) {
        drop_decompressor();
        return fail("imagem (JPEG inválido)");
    }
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

// How the decoded pixels are laid out beside a canvas of that size, so that
// the canvas and the frame stay within `memory` while decoding and while
// composing (which lets the old canvas go before it makes a new one); none
// when neither layout does.
std::optional<bool> packed_layout(const CheckedFrame& c, CanvasSize canvas, std::uint64_t memory) {
    const DecodedFrame& f = c.frame;
    const std::uint64_t live = canvas.width * canvas.height * 4;
    const std::uint64_t area = f.width * f.height * 4;
    const std::uint64_t packed = c.covered * 4;
    const bool same = canvas.width == f.width && canvas.height == f.height;
    const bool covers = !f.tiles.empty() && covers_frame(f);
    // Composing: packed tiles are copied into the canvas, a new one if the
    // size changed; a whole picture's block becomes the canvas; other
    // unpacked tiles are copied too.
    const std::uint64_t packed_peak = std::max(live + packed, same ? live + packed : packed + area);
    const std::uint64_t unpacked_peak = std::max(live + area, !same && !covers ? 2 * area : 0);
    const bool packed_ok = packed_peak <= memory;
    const bool unpacked_ok = unpacked_peak <= memory;
    const bool prefer_packed = c.covered * kPackBelow < f.width * f.height;
    if (prefer_packed ? packed_ok : !unpacked_ok && packed_ok) return true;
    if (unpacked_ok) return false;
    return std::nullopt;
}

}  // namespace

Result<CheckedFrame> check_frame(ByteView m) {
    if (!msgs::is_kind(m, PeerMessageKind::ScreenFrame)) return fail("não é um quadro de tela");
    if (m.size() < 9) return fail("mensagem curta demais");
    CheckedFrame c;
    DecodedFrame& frame = c.frame;
    frame.sequence = le::u32(m, 1);
    frame.width = le::u16(m, 5);
    frame.height = le::u16(m, 7);
    if (m.size() < 11) return fail("mensagem curta demais");
    if (frame.width > MAX_FRAME_SIDE || frame.height > MAX_FRAME_SIDE ||
        frame.width * frame.height > MAX_FRAME_AREA)
        return fail(fmt::format("quadro de {}x{} grande demais", frame.width, frame.height));
    const std::uint32_t n = le::u16(m, 9);
    const std::uint64_t cover_limit = MAX_TILE_COVER * frame.width * frame.height;
    std::size_t p = 11;
    try {
        // Every tile needs at least its head, so the message bounds the count.
        const std::size_t most = std::min<std::size_t>(n, (m.size() - p) / 12);
        frame.tiles.reserve(most);
        c.jpegs.reserve(most);
        for (std::uint32_t i = 0; i < n; ++i) {
            if (m.size() - p < 12) return fail("mensagem curta demais");
            const auto x = le::u16(m, p);
            const auto y = le::u16(m, p + 2);
            const auto w = le::u16(m, p + 4);
            const auto h = le::u16(m, p + 6);
            const std::size_t len = le::u32(m, p + 8);
            if (m.size() - p - 12 < len) return fail("mensagem curta demais");
            if (w == 0 || h == 0 || x + w > frame.width || y + h > frame.height) return fail("bloco fora da tela");
            c.covered += std::uint64_t{w} * h;
            if (c.covered > cover_limit) return fail("blocos demais para o tamanho do quadro");
            const ByteView jpeg = m.subspan(p + 12, len);
            if (auto ok = check_tile(jpeg, w, h); !ok) return fail(ok.error());
            frame.tiles.push_back(DecodedTile{x, y, w, h});
            c.jpegs.push_back(jpeg);
            p += 12 + len;
        }
    } catch (const std::bad_alloc&) {
        return fail("imagem (memória)");
    }
    return c;
}

bool fits_beside(const CheckedFrame& frame, CanvasSize canvas, std::uint64_t memory) {
    return packed_layout(frame, canvas, memory).has_value();
}

Result<DecodedFrame> decode_checked(CheckedFrame c, CanvasSize canvas, std::uint64_t memory) {
    const auto packed = packed_layout(c, canvas, memory);
    if (!packed) return fail("imagem (memória)");
    DecodedFrame frame = std::move(c.frame);
    frame.packed = *packed;
    if (frame.tiles.empty()) return frame;
    const std::size_t live = static_cast<std::size_t>(canvas.width * canvas.height * 4);
    const std::size_t frame_pitch = static_cast<std::size_t>(frame.width * 4);
    // A failed frame hands its block back for the next one.
    const auto failed = [&frame, live](std::string text) -> Result<DecodedFrame> {
        if (!frame.packed) pool().give(std::move(frame.pixels), live);
        return fail(std::move(text));
    };
    try {
        const std::size_t packed_bytes = static_cast<std::size_t>(c.covered * 4);
        if (frame.packed) pool().fit(live, packed_bytes, memory);
        frame.pixels = frame.packed ? Bytes(packed_bytes)
                                    : pool().take(frame_pitch * static_cast<std::size_t>(frame.height));
    } catch (const std::bad_alloc&) {
        return fail("imagem (memória)");
    }
    std::size_t packed_at = 0;
    for (std::size_t i = 0; i < frame.tiles.size(); ++i) {
        const DecodedTile& t = frame.tiles[i];
        std::uint8_t* to = nullptr;
        std::size_t pitch = frame_pitch;
        if (frame.packed) {
            pitch = static_cast<std::size_t>(t.width * 4);
            to = frame.pixels.data() + packed_at;
            packed_at += pitch * static_cast<std::size_t>(t.height);
        } else {
            to = frame.pixels.data() + static_cast<std::size_t>(t.y) * frame_pitch + static_cast<std::size_t>(t.x) * 4;
        }
        if (auto ok = decode_tile(c.jpegs[i], t, to, pitch); !ok) return failed(ok.error());
    }
    return frame;
}

Result<DecodedFrame> decode_frame(ByteView m) {
    auto checked = check_frame(m);
    if (!checked) return fail(checked.error());
    return decode_checked(std::move(*checked));
}

bool is_late(std::uint32_t sequence, std::uint32_t last) {
    const std::uint32_t behind = last - sequence;
    return behind != 0 && behind <= LATE_FRAME_WINDOW;
}

namespace {

// A black canvas of `bytes`, in the old one's memory when that is of the
// same size; otherwise the old one goes first, as two would be twice the
// memory, and a smaller canvas keeps no more than it needs.
void make_room(Bytes& pixels, std::size_t bytes) {
    if (bytes != pixels.capacity()) pixels = Bytes{};
    pixels.assign(bytes, 0);
}

// Packed blocks vary in size, so only frame-sized ones are worth keeping.
void give_back(DecodedFrame& frame, const FrameBuffer& canvas) noexcept {
    if (!frame.packed) pool().give(std::move(frame.pixels), canvas.pixels.size());
}

// Whether composition takes a frame: a late one (see is_late) at the canvas's
// size is skipped, so that it cannot paint old tiles over newer ones; one of a
// new size or one whole-frame tile always counts and restarts the numbering,
// so a host that starts counting again is never frozen out. The number of a
// frame taken is remembered.
bool takes(ComposeHistory& history, const DecodedFrame& f, const FrameBuffer& canvas) {
    const bool resized = canvas.width != f.width || canvas.height != f.height;
    if (!resized && !single_whole_tile(f) && history.last_sequence && is_late(f.sequence, *history.last_sequence))
        return false;
    history.last_sequence = f.sequence;
    return true;
}

// The canvas at a new size, all black; blocks kept for the old size are no use
// any more. False when its memory cannot be had: the canvas is then empty.
bool resize(FrameBuffer& canvas, std::uint64_t width, std::uint64_t height) {
    pool().clear();
    canvas.width = canvas.height = 0;
    try {
        make_room(canvas.pixels, static_cast<std::size_t>(width * height * 4));
    } catch (const std::bad_alloc&) {
        canvas = FrameBuffer{};
        return false;
    }
    canvas.width = width;
    canvas.height = height;
    canvas.changed.reset_to({0, 0, width, height});
    return true;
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
        pool().give(std::move(frame.pixels), canvas.pixels.size());
        return frame.sequence;
    }
    if (resized && frame.tiles.empty() && frame.width * frame.height != 0) {
        // Nothing to draw at the new size yet: the canvas keeps its picture
        // until tiles arrive for that size, so an empty frame costs nothing.
        give_back(frame, canvas);
        return frame.sequence;
    }
    if (resized && !resize(canvas, frame.width, frame.height)) {
        // Nothing to draw into; the next frame tries again, as its size differs.
        give_back(frame, canvas);
        return frame.sequence;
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
    give_back(frame, canvas);
    return frame.sequence;
}

std::uint32_t compose(DecodedFrame frame, FrameBuffer& canvas, ComposeHistory& history) {
    if (!takes(history, frame, canvas)) {
        give_back(frame, canvas);
        return frame.sequence;
    }
    return compose(std::move(frame), canvas);
}

Result<std::uint32_t> decode_into(const CheckedFrame& c, FrameBuffer& canvas, ComposeHistory& history) {
    const DecodedFrame& f = c.frame;
    const bool resized = canvas.width != f.width || canvas.height != f.height;
    if (f.tiles.empty() || f.width * f.height == 0) {
        DecodedFrame empty;
        empty.width = f.width;
        empty.height = f.height;
        empty.sequence = f.sequence;
        return compose(std::move(empty), canvas, history);
    }
    if (!takes(history, f, canvas)) return f.sequence;
    // Nothing else may stand beside the canvas now.
    pool().clear();
    if (resized && !resize(canvas, f.width, f.height)) return fail("imagem (memória)");
    const std::size_t pitch = static_cast<std::size_t>(canvas.width * 4);
    for (std::size_t i = 0; i < f.tiles.size(); ++i) {
        const DecodedTile& t = f.tiles[i];
        std::uint8_t* to = canvas.pixels.data() + static_cast<std::size_t>(t.y) * pitch + static_cast<std::size_t>(t.x) * 4;
        // Marked first: a tile that fails midway still changed its part of the canvas.
        canvas.changed.add({t.x, t.y, t.width, t.height});
        if (auto ok = decode_tile(c.jpegs[i], t, to, pitch); !ok) return fail(ok.error());
    }
    return f.sequence;
}

}  // namespace codec
