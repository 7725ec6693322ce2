// Writes the fuzz targets' starting corpus, one folder per target, with the
// project's own encoders: make_fuzz_seeds OUT_DIR. The corpus in
// tests/fuzz/corpus is its output plus the inputs that once found a fault.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"
#include "codec_encode.h"
#include "cursor_msg.h"
#include "history.h"
#include "input.h"
#include "json.h"
#include "le.h"
#include "msgs.h"
#include "net.h"
#include "net/outbox.h"
#include "net/ws7.h"
#include "p2p_link.h"
#include "peer_message.h"
#include "server_address.h"
#include "settings.h"
#include "sha256.h"

namespace fs = std::filesystem;

namespace {

// The output folder, set once in main before the first `put`.
fs::path g_out;

// Writes one seed as OUT_DIR/target/seed-n, making the target's folder first; the same target and
// n a second time overwrites the earlier file.
void put(const char* target, int n, const Bytes& bytes) {
    const fs::path dir = g_out / target;
    fs::create_directories(dir);
    std::ofstream f(dir / ("seed-" + std::to_string(n)), std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void put(const char* target, int n, std::string_view text) { put(target, n, Bytes(text.begin(), text.end())); }

// Joins the parts in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A message led by its 16-bit little-endian length.
template <class Order>
Bytes int_bytes(std::uint64_t v, int bytes) {
    // `Order::put` appends the low `bytes` bytes of v in its own byte order; the `le` helpers
    // below feed the length-led and little-endian fields, and `u32be` feeds the direct link's
    // frame lengths.
    Bytes out;
    Order::put(out, v, bytes);
    return out;
}
Bytes u16le(std::uint16_t v) { return int_bytes<le>(v, 2); }
Bytes u32le(std::uint32_t v) { return int_bytes<le>(v, 4); }
Bytes u64le(std::uint64_t v) { return int_bytes<le>(v, 8); }
Bytes u32be(std::uint32_t v) { return int_bytes<be>(v, 4); }
// Puts a two-byte length before the message, as the frame and dispatcher targets read their input;
// the field holds at most 65535, which is why the flat JPEG seeds below keep large pictures small
// in bytes.
Bytes led(const Bytes& m) { return cat({u16le(static_cast<std::uint16_t>(m.size())), m}); }

// Four bytes a pixel with the last one 255: byte 0 follows the column, byte 1 the row, byte 2 only
// `shift`, so two pictures of the same size with different shifts differ in every pixel; for w =
// 16, pixel 17 (column 1, row 1) gets 7 and 5.
Bytes picture(std::uint64_t w, std::uint64_t h, int shift) {
    Bytes px(w * h * 4);
    for (std::uint64_t i = 0; i < w * h; ++i) {
        px[i * 4] = static_cast<std::uint8_t>(i % w * 7 + shift);
        px[i * 4 + 1] = static_cast<std::uint8_t>(i / w * 5);
        px[i * 4 + 2] = static_cast<std::uint8_t>(shift * 40);
        px[i * 4 + 3] = 255;
    }
    return px;
}

// One encoder state is carried through all four calls with sequence numbers 1 to 4, so the second
// 40 × 24 picture follows one of the same size; a failed encode adds nothing, and one call may
// give several messages.
std::vector<Bytes> screen_frames() {
    std::vector<Bytes> out;
    EncoderState state;
    state.threads = 1;
    state.quality = 0.5f;
    std::uint32_t seq = 1;
    for (auto [w, h, shift] : {std::tuple{16, 16, 0}, {40, 24, 1}, {40, 24, 2}, {130, 20, 3}}) {
        auto r = codec::encode_changes(state, seq++, w, h, picture(w, h, shift), codec::NO_LIMIT, TileMask());
        if (r)
            for (auto& m : *r) out.push_back(std::move(m));
    }
    return out;
}

// A grey baseline JPEG of width × height whose blocks are all flat, coded
// with Huffman tables of one 1-bit code each (DC difference 0, end of block):
// two bits a block, so that a picture of millions of pixels fits a seed's
// 16-bit length. `data_bytes` less than the blocks need cuts it short.
Bytes flat_grey_jpeg(std::uint16_t width, std::uint16_t height, std::size_t data_bytes) {
    // Segment lengths include their own two bytes: DQT 0x43 = 2 + 1 + 64 entries of 1, SOF0 0x0B =
    // 2 + 1 + 4 + 1 + 3 for one component, DHT 0x14 = 2 + 1 + 16 counts + 1 symbol, SOS 0x08 = 2 +
    // 1 + 2 + 3.
    const auto be16 = [](std::uint16_t v) { return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; };
    Bytes quant{0xFF, 0xDB, 0x00, 0x43, 0x00};
    quant.resize(quant.size() + 64, 1);
    const Bytes frame = cat({Bytes{0xFF, 0xC0, 0x00, 0x0B, 8}, be16(height), be16(width), Bytes{1, 1, 0x11, 0}});
    const auto table = [](std::uint8_t class_id) {
        Bytes t{0xFF, 0xC4, 0x00, 0x14, class_id, 1};
        t.resize(t.size() + 15, 0);
        t.push_back(0x00);  // the one symbol: category 0 (DC), end of block (AC)
        return t;
    };
    const Bytes scan{0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 63, 0};
    // The zero bytes after the scan header are the entropy data: every bit is the lone 1-bit code
    // 0, so one byte covers four flat blocks.
    return cat({Bytes{0xFF, 0xD8}, quant, frame, table(0x00), table(0x10), scan, Bytes(data_bytes, 0), Bytes{0xFF, 0xD9}});
}

// A screen frame of width × height with one tile.
Bytes frame_with_tile(std::uint32_t seq, std::uint16_t width, std::uint16_t height, std::uint16_t tile_w,
                      std::uint16_t tile_h, const Bytes& jpeg) {
    return cat({Bytes{msgs::kind_byte(PeerMessageKind::ScreenFrame)}, u32le(seq), u16le(width), u16le(height), u16le(1), u16le(0), u16le(0),
                u16le(tile_w), u16le(tile_h), u32le(static_cast<std::uint32_t>(jpeg.size())), jpeg});
}

// The frame target's first byte: its lowest bit asks for the small frame
// memory bound, under which a 128 × 100 canvas leaves no room beside it.
constexpr std::uint8_t kFullMemory = 0;
// The first byte of every frame seed; `into_the_canvas` uses the small bound, the others mostly
// the full one.
constexpr std::uint8_t kSmallMemory = 1;

// Under the small bound, a 128 × 100 canvas, then a frame that covers too much
// of it to be decoded beside it: it goes straight into the canvas, at the same
// size, at a new one, and cut short midway.
std::vector<Bytes> into_the_canvas() {
    // A 128 × 64 tile has 16 × 8 = 128 blocks at two bits each, so 128 × 2 / 8 = 32 data bytes
    // fill it exactly and the 16 of the third seed stop halfway.
    constexpr std::uint16_t W = 128, H = 100, rows = 64;
    const std::size_t blocks = std::size_t{W / 8} * (rows / 8);
    const Bytes dense = flat_grey_jpeg(W, rows, blocks * 2 / 8);
    const Bytes small = flat_grey_jpeg(8, 8, 1);
    // Frame 1 sets up the 128 × 100 canvas with an 8 × 8 tile whose one data byte is more than its
    // single block needs; each seed then sends frame 2 after it.
    const Bytes first = cat({Bytes{kSmallMemory}, led(frame_with_tile(1, W, H, 8, 8, small))});
    return {
        cat({first, led(frame_with_tile(2, W, H, W, rows, dense))}),
        cat({first, led(frame_with_tile(2, W, H - 1, W, rows, dense))}),
        cat({first, led(frame_with_tile(2, W, H, W, rows, flat_grey_jpeg(W, rows, blocks * 2 / 16)))}),
    };
}

// Kind, transfer ID and entry count, then per entry its index from 1, 1000 × index, a zero, a
// 16-bit name length and the name; "pasta/b.bin" has only non-empty parts, so it passes the
// manifest check in fuzz_peer_msgs.
Bytes manifest(std::uint32_t id, const std::vector<std::string>& names) {
    Bytes m = cat({{msgs::kind_byte(PeerMessageKind::FileManifest)}, u32le(id), u32le(static_cast<std::uint32_t>(names.size()))});
    std::uint32_t n = 0;
    for (const auto& name : names)
        m = cat({m, u32le(++n), u64le(1000 * n), u64le(0), u16le(static_cast<std::uint16_t>(name.size())), text_bytes(name)});
    return m;
}

// The digest is of the same eight bytes that transfer 7 declares as its size and sends as its one
// chunk, so that transfer ends complete and matching; the raw byte vectors sit beside the
// encoders' output.
std::vector<Bytes> peer_messages() {
    const std::array<std::uint8_t, 32> digest = sha256::of(as_bytes("conteudo"));
    return {
        msgs::named_chat_message("Técnico", "olá, tudo bem?"),
        msgs::text_chat_message("bom dia"),
        msgs::chat_opened_message(),
        msgs::encode_monitor_list(1, {{0, 0, 1920, 1080, true}, {1920, -200, 1280, 1024, false}}),
        *msgs::file_start_message(7, 8, 0, "fotos/2024", "praia.jpg"),
        *msgs::file_start_message(8, 3, msgs::kToFetchFolder | msgs::kAbortOnRefusal, "", "a.txt"),
        msgs::file_chunk_message(7, as_bytes("conteudo")),
        msgs::file_end_message(7, digest),
        msgs::file_ack_message(7, 8),
        msgs::file_abort_message(8),
        msgs::folder_listing_reply("/home/ana", {{"Documentos", 0, true}, {"nota.txt", 120, false}}),
        msgs::folder_error_reply("o caminho não existe"),
        manifest(3, {"a.txt", "pasta/b.bin"}),
        msgs::text_message(PeerMessageKind::FolderListRequest, "fotos"),
        msgs::text_message(PeerMessageKind::FetchPath, "fotos/praia.jpg"),
        msgs::feature_bits_message(),
        stream::cursor_message(CursorShape{CursorShape::Standard{3}}),
        input::mouse_message(MouseAction::down(1), 100, 200),
        input::key_message(0x1E, 0x41, false, false),
        msgs::viewer_caps_message(msgs::ViewerCaps{msgs::ViewerCaps::kAll}),
        Bytes{7},
        Bytes{2, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        Bytes{25, 2},
        Bytes{26, 1},
        Bytes{32, 1},
        Bytes{msgs::kind_byte(PeerMessageKind::ClipboardFilesBegin)},
        Bytes{msgs::kind_byte(PeerMessageKind::ClipboardFilesEnd)},
        Bytes{8, 'c', 'o', 'p', 'i', 'a'},
    };
}

// Mask rows are padded to whole 16-bit words: w = 20 gives (20 + 15) / 16 × 2 = 4 bytes a row; a
// colour cursor keeps one mask plane plus four colour bytes a pixel, a monochrome one two mask
// planes, so 16 × 16 gives 2 × 16 × 2 = 64 bytes.
Bytes cursor_bitmap(std::uint16_t w, std::uint16_t h, bool colour) {
    CursorShape::Bitmap b;
    b.width = w;
    b.height = h;
    b.hot_x = w / 2;
    b.hot_y = 1;
    const std::size_t row = (w + 15u) / 16u * 2u;
    b.mask.assign(row * h * (colour ? 1 : 2), 0x5A);
    if (colour) b.colour = Bytes(std::size_t{w} * h * 4, 0x80);
    return stream::cursor_message(CursorShape{b});
}

// Seeds for the relay read side: a text message, a ping before a binary message, a text split over
// two frames, a binary payload over 125 bytes, and a close with status 1000.
void ws_read() {
    using ws7::encode_frame;
    put("fuzz_ws_read", 1, encode_frame(net::kOpText, as_bytes(R"({"type":"registered","id":"123456789"})")));
    put("fuzz_ws_read", 2, cat({encode_frame(net::kOpPing, as_bytes("p")), encode_frame(net::kOpBinary, Bytes{30, 1, 7})}));
    Bytes first = encode_frame(net::kOpText, as_bytes("{\"type\":"));
    first[0] &= 0x7F;  // no FIN: a continuation follows
    put("fuzz_ws_read", 3, cat({first, encode_frame(0, as_bytes("\"pong\"}"))}));
    put("fuzz_ws_read", 4, encode_frame(net::kOpBinary, Bytes(300, 0x11)));
    put("fuzz_ws_read", 5, encode_frame(net::kOpClose, Bytes{0x03, 0xE8}));
    // Unmasked, as a server sends: 16-bit and 64-bit lengths.
    put("fuzz_ws_read", 6, cat({Bytes{0x82, 126, 0x00, 0x80}, Bytes(128, 0x22)}));
    // 0x82 is a final binary frame; 127 selects the eight-byte length, here 4, a value the
    // one-byte form could have held.
    put("fuzz_ws_read", 7, cat({Bytes{0x82, 127, 0, 0, 0, 0, 0, 0, 0, 4}, Bytes{1, 2, 3, 4}}));
}

}  // namespace

// Exactly one argument, the output folder; anything else prints the usage and returns 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds OUT_DIR\n");
        return 2;
    }
    // Seed numbers are counted per target: `n` is reset before each group that numbers by it.
    g_out = argv[1];
    int n = 0;

    // Flat JSON and settings.json.
    put("fuzz_json", ++n, json::write_object({json::str("type", "register"), json::str("id", "123456789"),
                                              json::num("port", 21118), json::boolean("ok", true)}));
    put("fuzz_json", ++n, std::string_view(R"({"a":"\u00e9\n\"x\"","b":null,"c":-1.5e3,"d":false})"));
    put("fuzz_json", ++n, net::p2p_announcement("10.0.0.5,192.168.1.2", 40000));
    const Settings s{"Loja", "s3nh@", "/home/ana/Gravações", true, false, true, false};
    put("fuzz_json", ++n, settings_to_text(s));
    put("fuzz_settings", 1, settings_to_text(s));
    put("fuzz_settings", 2, settings_to_text(Settings{}));
    put("fuzz_settings", 3, std::string_view(R"({"alias":"\ud83d\ude00 PC","autostart":true,"alias":"segundo"})"));

    ws_read();

    // Server URLs and command lines (arguments NUL-separated).
    put("fuzz_server_address", 1, default_server_url());
    // An explicit length keeps the embedded NULs, which a view built from the bare literal would
    // stop at.
    put("fuzz_server_address", 2, std::string_view("--server\0ws://127.0.0.1:8080/relay", 34));
    put("fuzz_server_address", 3, std::string_view("--connect\0" "123456789\0senha\0--probe", 31));
    // The literal is split after each `\0` that a digit follows, so that the digit is not read
    // into an octal escape.
    put("fuzz_server_address", 4, std::string_view("--file-test\0" "123456789\0pw\0/tmp/x", 31));
    put("fuzz_server_address", 5, std::string_view("wss://[fe80::1%25eth0]:443/ws"));
    put("fuzz_server_address", 6, std::string_view("--snapshot\0/tmp/snap\0--snapshot-pages\0-psn_0_1", 46));

    // Peer messages count from 1 in their own folder.
    n = 0;
    for (const auto& m : peer_messages()) put("fuzz_peer_msgs", ++n, m);

    put("fuzz_cursor", 1, stream::cursor_message(CursorShape{CursorShape::Hidden{}}));
    put("fuzz_cursor", 2, stream::cursor_message(CursorShape{CursorShape::Standard{2}}));
    put("fuzz_cursor", 3, cursor_bitmap(16, 16, false));
    put("fuzz_cursor", 4, cursor_bitmap(20, 3, true));

    // The encoded frames serve three times: one seed each, all in one seed under either memory
    // bound, and the viewer's dispatcher seed.
    const auto frames = screen_frames();
    Bytes all;
    n = 0;
    for (const auto& f : frames) {
        put("fuzz_frame", ++n, cat({Bytes{kFullMemory}, led(f)}));
        all = cat({all, led(f)});
    }
    put("fuzz_frame", ++n, cat({Bytes{kFullMemory}, all}));
    put("fuzz_frame", ++n, cat({Bytes{kSmallMemory}, all}));
    // Laid out as in `frame_with_tile`: kind, sequence 7, width, height and a tile count of zero.
    put("fuzz_frame", ++n, cat({Bytes{kFullMemory}, led(Bytes{1, 7, 0, 0, 0, 0, 30, 0, 17, 0, 0})}));  // 7680 × 4352 with no tiles
    for (const auto& seed : into_the_canvas()) put("fuzz_frame", ++n, seed);

    // Input: a display rectangle, a flags byte, then messages.
    const Bytes display = cat({u32le(0), u32le(0), u32le(1920), u32le(1080), Bytes{1}});
    put("fuzz_input", 1, cat({display, input::mouse_message(MouseAction::move(), 32768, 32768),
                              input::mouse_message(MouseAction::down(1), 0, 65535),
                              input::key_message(0x2A, 0x10, false, false), input::key_message(0x1D, 0x11, false, true)}));
    // The cast wraps -1280 to its 32-bit two's-complement value, giving a display whose left edge
    // is at -1280.
    put("fuzz_input", 2, cat({cat({u32le(static_cast<std::uint32_t>(-1280)), u32le(0), u32le(1280), u32le(1024), Bytes{2}}),
                              input::mouse_message(MouseAction::wheel_v(-360), 1, 2),
                              input::mouse_message(MouseAction::down(3).staying(), 0, 0),
                              input::mouse_message(MouseAction::up(3), 0, 0), input::key_message(0x1E, 0x41, true, false)}));

    // The dispatcher: a role byte, then length-led messages.
    Bytes viewer{0}, host_one{1}, host_two{2}, both{3};
    // Each host_two message is led by FromSlot and slot 1, 2, 1, …, as fuzz_transfer writes 1 + id
    // % 2 for that role.
    for (const auto& f : frames) viewer = cat({viewer, led(f)});
    n = 0;
    for (const auto& m : peer_messages()) {
        viewer = cat({viewer, led(m)});
        host_one = cat({host_one, led(m)});
        host_two = cat({host_two, led(cat({Bytes{msgs::kind_byte(PeerMessageKind::FromSlot), static_cast<std::uint8_t>(1 + n++ % 2)}, m}))});
        both = cat({both, led(m)});
    }
    put("fuzz_dispatch", 1, viewer);
    put("fuzz_dispatch", 2, host_one);
    put("fuzz_dispatch", 3, host_two);
    put("fuzz_dispatch", 4, both);

    // Transfer scripts: op, ID, fields (see fuzz_transfer.cpp).
    const auto text = [](std::string_view t) { return cat({Bytes{static_cast<std::uint8_t>(t.size())}, text_bytes(t)}); };
    // Script for transfer 1: FileStart of 8 bytes, flags 0, folder "fotos", name "praia.jpg"; one
    // chunk "conteudo"; FileEnd with an even byte, so the digest is right.
    const Bytes whole_file = cat({Bytes{0, 1}, u64le(8), Bytes{0}, text("fotos"), text("praia.jpg"),
                                  Bytes{1, 1}, text("conteudo"), Bytes{2, 1, 0}});
    put("fuzz_transfer", 1, cat({Bytes{0}, whole_file}));
    // Transfer 2 names "../x" and ends with an odd byte, so its digest is made wrong.
    put("fuzz_transfer", 2, cat({Bytes{1}, whole_file, Bytes{0, 2}, u64le(4), Bytes{2}, text(""), text("../x"),
                                 Bytes{1, 2}, text("abcd"), Bytes{2, 2, 1}}));
    // Ops 4 and 5 still take an ID byte, hence the 0 after each; the file for transfer 3 arrives
    // inside the clipboard batch.
    put("fuzz_transfer", 3, cat({Bytes{2}, Bytes{4, 0}, Bytes{0, 3}, u64le(3), Bytes{1}, text("a/b"), text("c.txt"),
                                 Bytes{1, 3}, text("xyz"), Bytes{2, 3, 0}, Bytes{5, 0}}));
    // Announces 100 bytes, sends 5, then FileAbort for the same transfer.
    put("fuzz_transfer", 4, cat({Bytes{3}, Bytes{0, 0}, u64le(100), Bytes{2}, text(""), text("grande.bin"),
                                 Bytes{1, 0}, text("parte"), Bytes{3, 0}}));

    // History: the file text, a NUL, then IDs to record (TAB-separated, LF before a name).
    const std::vector<HistoryEntry> entries{{"123456789", "Caixa\t2"}, {"987654321", ""}, {"555", "a\\b\nc"}};
    put("fuzz_history", 1, history::serialize(entries));
    put("fuzz_history", 2, history::serialize(entries) + std::string("\0" "111222333\nLoja\t987654321", 26));
    // The split after \xBF keeps the digit 1 out of the hex escape, which would otherwise take it.
    put("fuzz_history", 3, std::string_view("\xEF\xBB\xBF" "123\tA\r\n456\tB\\\\x\n"));
    // An ID beginning with U+FEFF, which the recorder once kept and the next load lost.
    put("fuzz_history", 4, std::string("\0\xEF\xBB\xBF" "123\nCaixa", 13));

    // The desktop's list of its own folders.
    put("fuzz_user_dirs", 1,
        std::string_view("# This file is written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/\xC3\x81rea de "
                         "trabalho\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"));
    // Spaces around the sign, a CRLF, a trailing slash, and a second documents line naming $HOME
    // alone.
    put("fuzz_user_dirs", 2, std::string_view("  XDG_DOCUMENTS_DIR = \"/srv/docs/\"\r\nXDG_DOCUMENTS_DIR=\"$HOME\"\n"));

    // The second seed has spaces around the ID, a CRLF, upper-case hex and no final newline.
    put("fuzz_identity", 1, std::string_view("123456789\n0123456789abcdef0123456789abcdef\n"));
    put("fuzz_identity", 2, std::string_view(" 987654321 \r\n0123456789ABCDEF0123456789ABCDEF"));

    put("fuzz_candidates", 1, net::p2p_announcement("10.0.0.5,192.168.1.2", 40000));
    put("fuzz_candidates", 2, json::write_object({json::str("type", "p2p"), json::str("ips", " [fe80::1%2] ,10.0.0.5"),
                                                  json::str("ip", "203.0.113.9"), json::num("port", 65535)}));
    put("fuzz_candidates", 3, std::string_view("[::1]"));

    // The direct link: 1 puts the right hello in front, 2 goes straight into an adopted link.
    const Bytes frame_a = cat({u32be(3), Bytes{7, 0, 1}});
    const Bytes frame_b = cat({u32be(9), input::mouse_message(MouseAction::move(), 1, 2)});
    put("fuzz_p2p_link", 1, cat({Bytes{1}, frame_a, frame_b}));
    // Mode 0 sends its own hello, with the token "wrong" in place of the fuzzer's token.
    put("fuzz_p2p_link", 2, cat({Bytes{0}, text_bytes("PRP1"), Bytes{5}, text_bytes("wrong")}));
    // A frame of length zero after the right hello.
    put("fuzz_p2p_link", 3, cat({Bytes{1}, u32be(0)}));
    put("fuzz_p2p_link", 4, cat({Bytes{0}, text_bytes("PRP1")}));
    // Adopted link: two whole frames, then one that declares 2 bytes and brings 1 before the
    // stream ends.
    put("fuzz_p2p_link", 5, cat({Bytes{2}, frame_a, frame_b, u32be(2), Bytes{25}}));
    return 0;
}
