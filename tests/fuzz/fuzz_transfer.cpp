// The receive side of a transfer through the dispatcher. The input is a
// script (see the layout below) written out with the project's own
// encoders, so that files get all the way to being saved:
//   role byte, then steps: op byte, transfer ID byte (0..3), and per op
//   0 FileStart: size (8 bytes LE), flags, folder and name (length byte, text)
//   1 FileChunk: data (length byte, bytes)
//   2 FileEnd:   one byte, odd for a wrong digest
//   3 FileAbort, 4 clipboard batch begins, 5 it ends
//   6 any other message: length byte, bytes
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dispatch_harness.h"
#include "sha256.h"

namespace {

class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= std::uint64_t{u8()} << (8 * i);
        return v;
    }
    std::string text() {
        const std::size_t n = std::min<std::size_t>(u8(), size_ - std::min(at_, size_));
        std::string out(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Dispatcher dispatcher;
    Script in(data, size);
    const fuzz::Role role = fuzz::role_of(in.u8());
    std::vector<Bytes> messages;
    std::map<std::uint32_t, Bytes> sent;  // what each transfer carried so far
    while (!in.done() && messages.size() < 64) {
        const std::uint8_t op = in.u8() % 7;
        const std::uint32_t id = in.u8() % 4;
        Bytes m;
        switch (op) {
            case 0: {
                const std::uint64_t length = in.u64();
                const std::uint8_t flags = in.u8();
                const std::string folder = in.text();
                const std::string name = in.text();
                if (auto start = msgs::file_start_message(id, length, flags, folder, name)) m = std::move(*start);
                sent[id].clear();
                break;
            }
            case 1: {
                const std::string chunk = in.text();
                m = msgs::file_chunk_message(id, as_bytes(chunk));
                sent[id].insert(sent[id].end(), chunk.begin(), chunk.end());
                break;
            }
            case 2: {
                auto digest = sha256::of(sent[id]);
                if (in.u8() & 1) digest[0] ^= 1;
                m = msgs::file_end_message(id, digest);
                break;
            }
            case 3: m = msgs::file_abort_message(id); break;
            case 4: m = {msgs::kind_byte(PeerMessageKind::ClipboardFilesBegin)}; break;
            case 5: m = {msgs::kind_byte(PeerMessageKind::ClipboardFilesEnd)}; break;
            default: {
                const std::string raw = in.text();
                m.assign(raw.begin(), raw.end());
                break;
            }
        }
        if (role == fuzz::Role::HostTwo) m.insert(m.begin(), {msgs::kind_byte(PeerMessageKind::FromSlot), static_cast<std::uint8_t>(1 + id % 2)});
        messages.push_back(std::move(m));
    }
    std::vector<ByteView> views(messages.begin(), messages.end());
    dispatcher.run(role, views);
    return 0;
}
