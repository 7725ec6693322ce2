/*
 * Turns a frame's pixels into screen-frame messages: it picks the grid tiles marked as changed (or
 * every tile, or one whole-frame tile when more than half changed), JPEG-compresses each, cuts any
 * tile too big for a message into row bands, and packs the pieces into messages under a byte
 * limit. EncoderState carries the last encoded size, the quality, a compressor and an optional
 * TilePool from call to call. Compression runs on the calling thread or is spread over TilePool
 * helpers, each with its own Compressor, and the results are gathered by tile index so the order
 * never depends on timing.
 */
#include "codec_encode.h"

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "le.h"
#include "lock_order.h"

namespace codec {

void CompressorFree::operator()(void* handle) const {
    if (handle) tjDestroy(static_cast<tjhandle>(handle));
}

void JpegBufferFree::operator()(unsigned char* buffer) const {
    if (buffer) tjFree(buffer);
}

// A fixed set of helper threads; `run` hands out task numbers to them and to
// the calling thread and returns when every task is done.
class TilePool {
public:
    // One Compressor per worker number, so no two threads ever share a TurboJPEG handle; helper i
    // runs as worker i + 1.
    explicit TilePool(std::size_t helpers) : compressors_(helpers + 1) {
        threads_.reserve(helpers);
        for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this, i] { work(i + 1); });
    }
    ~TilePool() {
        {
            // stop_ is set under the mutex so that a helper checking its wait predicate cannot
            // miss it; the joins then wait for every helper to return.
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    TilePool(const TilePool&) = delete;
    TilePool& operator=(const TilePool&) = delete;

    // job(task, worker) for every task in [0, count); worker 0 is the caller.
    void run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& job) {
        {
            std::lock_guard lk(mu_);
            // job_ points at the caller's function, which lives only until run returns, hence it
            // is cleared at the end. Bumping generation_ starts a new round that each helper takes
            // at most once.
            job_ = &job;
            count_ = count;
            next_ = 0;
            ++generation_;
        }
        wake_.notify_all();
        // The caller works too. fetch_add gives each index to exactly one thread: with count 3 and
        // four threads, the indices 0, 1 and 2 are handed out and every later draw is 3 or more,
        // which ends the loop.
        for (std::size_t i; (i = next_.fetch_add(1)) < count;) job(i, 0);
        std::unique_lock lk(mu_);
        // A helper adds itself to active_ under this mutex before it takes tasks, so once this
        // wait ends no helper is still running the job.
        done_.wait(lk, [&] { return active_ == 0; });
        // A helper that wakes only now finds nothing to do.
        job_ = nullptr;
        count_ = 0;
    }

    Compressor& compressor(std::size_t worker) { return compressors_[worker]; }

private:
    void work(std::size_t me) {
        std::uint64_t seen = 0;
        for (;;) {
            std::unique_lock lk(mu_);
            // Comparing with `seen` makes a spurious wake-up, or one for a round already taken, go
            // back to waiting.
            wake_.wait(lk, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            // The round finished before this helper woke.
            if (!job_) continue;
            const auto* job = job_;
            const std::size_t count = count_;
            ++active_;
            lk.unlock();
            for (std::size_t i; (i = next_.fetch_add(1)) < count;) (*job)(i, me);
            lk.lock();
            // The last helper to finish wakes run.
            if (--active_ == 0) done_.notify_all();
        }
    }

    std::vector<Compressor> compressors_;
    std::vector<std::thread> threads_;
    OrderedMutex mu_{LockRank::EncoderPool};
    std::condition_variable_any wake_, done_;
    const std::function<void(std::size_t, std::size_t)>* job_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t active_ = 0;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
};

// Defined here, where TilePool is a complete type, so that the deleter can destroy it.
void TilePoolFree::operator()(TilePool* pool) const { std::default_delete<TilePool>()(pool); }

namespace {

// A rectangle and its JPEG, ready to be written into a message.
struct Piece {
    TileRect rect;
    Bytes jpeg;
};

// The bytes one piece adds to a message: its tile head plus the JPEG itself.
std::size_t piece_bytes(const Piece& p) { return TILE_HEAD_BYTES + p.jpeg.size(); }

// Encodes `rect`; when it alone would not fit a message of `limit` bytes, cuts
// it into row bands (multiples of 8 rows, the JPEG block height, where it can)
// and encodes those instead, recursively.
Status encode_region(Compressor& c, const std::uint8_t* frame, std::size_t pitch, const TileRect& rect, int quality,
                     std::size_t limit, std::vector<Piece>& out) {
    auto jpeg = encode_jpeg(c, frame, pitch, rect, quality);
    if (!jpeg) return std::unexpected(jpeg.error());
    Piece piece{rect, std::move(*jpeg)};
    // The first check keeps the subtraction from wrapping when the limit is smaller than the frame
    // head.
    if (limit >= FRAME_HEAD_BYTES && piece_bytes(piece) <= limit - FRAME_HEAD_BYTES) {
        out.push_back(std::move(piece));
        return {};
    }
    // A single row cannot be cut any further.
    if (rect.height <= 1) return fail("imagem grande demais para uma mensagem");
    // When no room is left for a JPEG, room becomes 1, so the bands shrink to one row and the
    // check above fails.
    const std::size_t room =
        limit > FRAME_HEAD_BYTES + TILE_HEAD_BYTES ? limit - FRAME_HEAD_BYTES - TILE_HEAD_BYTES : 1;
    // Aim a little below the room so that most bands fit at the first try.
    const std::uint64_t parts =
        std::max<std::uint64_t>(2, (piece.jpeg.size() + piece.jpeg.size() / 8 + room - 1) / room);
    std::uint64_t band = (rect.height + parts - 1) / parts;
    if (band >= 8) band = (band + 7) / 8 * 8;
    // The band stays below the height, so every call makes at least two strictly smaller bands and
    // the recursion ends.
    band = std::clamp<std::uint64_t>(band, 1, rect.height - 1);
    for (std::uint64_t y = 0; y < rect.height; y += band) {
        const TileRect sub{rect.x, rect.y + y, rect.width, std::min(band, rect.height - y)};
        if (auto st = encode_region(c, frame, pitch, sub, quality, limit, out); !st) return st;
    }
    return {};
}

void write_head(Bytes& msg, std::uint32_t sequence, std::uint64_t width, std::uint64_t height, std::size_t tiles) {
    // The head is the kind byte, then the sequence in 4 bytes and the width, height and tile count
    // in 2 bytes each, written by le::put.
    msg.push_back(msgs::kind_byte(PeerMessageKind::ScreenFrame));
    le::put(msg, sequence, 4);
    le::put(msg, width, 2);  // the low 16 bits
    le::put(msg, height, 2);
    le::put(msg, tiles, 2);
}

std::size_t tile_count(std::uint64_t width, std::uint64_t height) {
    // Ceiling division on each side; partial tiles at the right and bottom edges count as whole
    // ones.
    return static_cast<std::size_t>(((width + TILE_SIZE - 1) / TILE_SIZE) * ((height + TILE_SIZE - 1) / TILE_SIZE));
}

// Below this many pixels to encode the helpers cost more than they save.
constexpr std::uint64_t PARALLEL_PIXELS = 256 * 1024;

}  // namespace

// Row-major, edges trimmed to the frame. codec.cpp's covers_frame compares tiles against this
// exact order.
std::vector<TileRect> tile_grid(std::uint64_t width, std::uint64_t height) {
    std::vector<TileRect> grid;
    if (width == 0 || height == 0) return grid;
    grid.reserve(tile_count(width, height));
    for (std::uint64_t y = 0; y < height; y += TILE_SIZE) {
        for (std::uint64_t x = 0; x < width; x += TILE_SIZE) {
            grid.push_back({x, y, std::min(TILE_SIZE, width - x), std::min(TILE_SIZE, height - y)});
        }
    }
    return grid;
}

int jpeg_quality(float quality) {
    // Maps quality 0..1 to a JPEG quality of 1..100; 0.7 becomes 70.
    const double q = static_cast<double>(quality) * 100.0;
    if (!(q >= 1.0)) return 1;  // also NaN
    if (q >= 100.0) return 100;
    return static_cast<int>(std::lround(q));
}

void reset(EncoderState& state) {
    // The next encode_changes then sends the whole grid, as no frame with pixels is 0 × 0.
    forget_previous(state);
    state.quality = 0.7f;
}

void forget_previous(EncoderState& state) {
    state.width = 0;
    state.height = 0;
}

Result<Bytes> encode_jpeg(Compressor& c, const std::uint8_t* frame, std::size_t pitch, const TileRect& rect,
                          int quality) {
    // Message tile heads hold each side in 2 bytes.
    if (rect.width > 65535) return fail("imagem larga demais");
    if (rect.height > 65535) return fail("imagem alta demais");
    if (rect.width == 0 || rect.height == 0) return fail("imagem (JPEG): imagem vazia");
    // The handle is made on first use and kept in the Compressor for later tiles.
    if (!c.handle) {
        c.handle.reset(tjInitCompress());
        if (!c.handle) return fail(fmt::format("imagem (JPEG): {}", tjGetErrorStr2(nullptr)));
    }
    const int w = static_cast<int>(rect.width), h = static_cast<int>(rect.height);
    // tjBufSize gives the worst-case JPEG size for 4:4:4 sampling, and -1 on error; the int cap
    // follows from tjAlloc taking an int.
    const unsigned long need = tjBufSize(w, h, TJSAMP_444);
    if (need == static_cast<unsigned long>(-1) ||
        need > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
        return fail("imagem (JPEG): imagem grande demais");
    }
    // The buffer only grows. It is dropped and the capacity zeroed before allocating, so a failed
    // allocation leaves no buffer and a capacity of 0, never a stale capacity.
    if (c.capacity < need) {
        c.buffer.reset();
        c.capacity = 0;
        c.buffer.reset(tjAlloc(static_cast<int>(need)));
        if (!c.buffer) return fail("imagem (JPEG): sem memória");
        c.capacity = need;
    }
    unsigned char* buf = c.buffer.get();
    unsigned long size = c.capacity;
    const unsigned char* src = frame + static_cast<std::size_t>(rect.y) * pitch + static_cast<std::size_t>(rect.x) * 4;
    // Straight from the frame with its pitch. The buffer is sized for the
    // worst case, so the library never has to grow (and free) it behind our back.
    const int rc = tjCompress2(static_cast<tjhandle>(c.handle.get()), src, w, static_cast<int>(pitch), h, TJPF_BGRX,
                               &buf, &size, TJSAMP_444, std::clamp(quality, 1, 100), TJFLAG_NOREALLOC);
    if (rc != 0) return fail(fmt::format("imagem (JPEG): {}", tjGetErrorStr2(c.handle.get())));
    // Copied out because the Compressor's buffer is reused for the next tile.
    return Bytes(buf, buf + size);
}

namespace {

Status check_size(std::uint64_t width, std::uint64_t height, ByteView pixels) {
    // The width is tested against max / 4 / height before multiplying, so width * 4 * height
    // cannot overflow.
    if (width != 0 && height != 0 &&
        (width > std::numeric_limits<std::size_t>::max() / 4 / height || pixels.size() != width * 4 * height)) {
        return fail("imagem com tamanho errado");
    }
    return {};
}

// More than half the grid means one whole-frame tile.
bool goes_whole(std::size_t changed, std::uint64_t width, std::uint64_t height) {
    // For example, a grid of 8 tiles with 5 changed gives 5 > 4, which means one whole-frame tile.
    return static_cast<float>(changed) > static_cast<float>(tile_count(width, height)) * 0.5f;
}

// Helpers for a large enough area, when the state may have them and threads
// can be had; false: encode on this thread.
bool use_pool(EncoderState& state, const std::vector<TileRect>& tiles, bool whole) {
    std::uint64_t area = 0;
    for (const auto& t : tiles) area += t.width * t.height;
    // A threads value of 1 forbids helpers. Otherwise helpers are used for at least
    // PARALLEL_PIXELS pixels spread over several tiles, or a whole-frame tile.
    bool parallel = state.threads != 1 && area >= PARALLEL_PIXELS && (tiles.size() > 1 || whole);
    if (parallel && !state.pool) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        // An explicit count keeps one worker for the caller. Otherwise cores - 1 is clamped to
        // 1..3, so 8 cores give 3 helpers. The pool is made once and kept in the state.
        const std::size_t helpers = state.threads > 1 ? state.threads - 1 : std::clamp(cores - 1, 1u, 3u);
        try {
            state.pool = std::make_unique<TilePool>(helpers);
        } catch (const std::system_error&) {
            parallel = false;  // no threads to be had: encode on this one
        }
    }
    return parallel;
}

// Each tile's JPEG pieces, in the tiles' order.
Result<std::vector<std::vector<Piece>>> compress_tiles(EncoderState& state, std::uint64_t width, std::uint64_t height,
                                                       ByteView pixels, std::size_t max_message,
                                                       const std::vector<TileRect>& tiles) {
    const bool whole = tiles.size() == 1 && tiles[0] == TileRect{0, 0, width, height};
    const int quality = jpeg_quality(state.quality);
    const std::size_t pitch = static_cast<std::size_t>(width) * 4;
    // Each tile writes only its own slot, so workers need no locking and the order matches
    // `tiles`.
    std::vector<std::vector<Piece>> pieces(tiles.size());
    std::vector<Status> results(tiles.size());
    if (use_pool(state, tiles, whole)) {
        state.pool->run(tiles.size(), [&](std::size_t i, std::size_t worker) {
            // Worker 0 is the calling thread, which uses the state's own compressor.
            Compressor& c = worker == 0 ? state.compressor : state.pool->compressor(worker);
            results[i] = encode_region(c, pixels.data(), pitch, tiles[i], quality, max_message, pieces[i]);
        });
    } else {
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            results[i] = encode_region(state.compressor, pixels.data(), pitch, tiles[i], quality, max_message, pieces[i]);
            // On one thread the loop stops at the first failure; in the pool every tile runs.
            if (!results[i]) break;
        }
    }
    // The error returned is that of the first failed tile in tile order.
    for (const auto& r : results) {
        if (!r) return std::unexpected(r.error());
    }
    return pieces;
}

// Pieces in order, as many to a message as fit under the limit and the
// 16-bit tile count; each piece fits a message on its own.
std::vector<Bytes> pack_messages(const std::vector<std::vector<Piece>>& pieces, std::uint32_t sequence,
                                 std::uint64_t width, std::uint64_t height, std::size_t max_message) {
    std::vector<const Piece*> order;
    for (const auto& list : pieces) {
        for (const auto& p : list) order.push_back(&p);
    }
    std::vector<Bytes> messages;
    std::size_t i = 0;
    while (i < order.size()) {
        // The first piece is always taken, because encode_region makes each piece fit a message
        // alone. The 65535 cap matches the 2-byte tile count.
        std::size_t end = i, bytes = FRAME_HEAD_BYTES;
        while (end < order.size() && end - i < 65535 &&
               (end == i || piece_bytes(*order[end]) <= max_message - bytes)) {
            bytes += piece_bytes(*order[end]);
            ++end;
        }
        Bytes msg;
        msg.reserve(bytes);
        // Each message carries its own number, counting up from `sequence` and wrapping in 32
        // bits, so a frame split over three messages uses sequence, sequence + 1 and sequence + 2.
        write_head(msg, static_cast<std::uint32_t>(sequence + messages.size()), width, height, end - i);
        for (; i < end; ++i) {
            const Piece& p = *order[i];
            le::put(msg, p.rect.x, 2);
            le::put(msg, p.rect.y, 2);
            le::put(msg, p.rect.width, 2);
            le::put(msg, p.rect.height, 2);
            le::put(msg, p.jpeg.size(), 4);
            msg.insert(msg.end(), p.jpeg.begin(), p.jpeg.end());
        }
        messages.push_back(std::move(msg));
    }
    return messages;
}

// The tiles as screen-frame messages.
Result<std::vector<Bytes>> encode_tiles(EncoderState& state, std::uint32_t sequence, std::uint64_t width,
                                        std::uint64_t height, ByteView pixels, std::size_t max_message,
                                        const std::vector<TileRect>& tiles) {
    auto pieces = compress_tiles(state, width, height, pixels, max_message, tiles);
    if (!pieces) return std::unexpected(pieces.error());
    return pack_messages(*pieces, sequence, width, height, max_message);
}

}  // namespace

Result<std::vector<Bytes>> encode_changes(EncoderState& state, std::uint32_t sequence, std::uint64_t width,
                                          std::uint64_t height, ByteView pixels, std::size_t max_message,
                                          const TileMask& changed) {
    if (auto st = check_size(width, height, pixels); !st) return std::unexpected(st.error());
    std::vector<TileRect> tiles;
    // The changed mask is trusted only when the size matches the last successful encode, since
    // tiles unmarked at a new size were never sent.
    if (state.width == width && state.height == height && changed.fits(width, height)) {
        for (const auto& t : tile_grid(width, height)) {
            if (changed.has(t.x / TILE_SIZE, t.y / TILE_SIZE)) tiles.push_back(t);
        }
    } else {
        tiles = tile_grid(width, height);
    }
    if (tiles.empty()) return std::vector<Bytes>{};
    if (goes_whole(tiles.size(), width, height)) tiles.assign(1, TileRect{0, 0, width, height});

    auto messages = encode_tiles(state, sequence, width, height, pixels, max_message, tiles);
    if (!messages) return messages;
    // The size is recorded only after success, so a failed encode makes the next call send the
    // whole grid.
    state.width = width;
    state.height = height;
    return messages;
}

}  // namespace codec
