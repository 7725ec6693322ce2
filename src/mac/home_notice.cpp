// How a list or settings page sets its notice in the room the page has for
// it: whole where it can be, smaller if need be, else cut where it says
// least, the middle of a path.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mac/home_layout.h"
#include "utf8.h"

namespace home::layout {

namespace {

// Characters of a long word that stay on each side of a cut in it.
constexpr std::size_t kWordEnds = 12;
// No line of letters holds more characters to the em than this: the
// narrowest glyphs of the font ('i', 'l', '.') are over a quarter of its
// size. What a cut may keep of a line is found below that.
constexpr double kMostCharactersPerEm = 4;

constexpr draw::Font regular(double size) { return {size, draw::Weight::regular}; }

// One line of a notice (valid UTF-8), ready to be cut to any length.
class CutLine {
public:
    explicit CutLine(std::string_view line) : line_(line) {
        for (std::size_t i = 0; i < line.size(); i += std::max<std::size_t>(utf8::sequence_length(line, i), 1))
            starts_.push_back(i);
        for (std::size_t i = 0, length = 0; i < starts_.size(); ++i) {
            const char c = line[starts_[i]];
            length = c == ' ' || c == '\t' ? 0 : length + 1;
            if (length > word_length_) {
                word_ = i + 1 - length;
                word_length_ = length;
            }
        }
    }
    std::size_t length() const { return starts_.size(); }

    // The line kept to `keep` characters, "…" where the rest was: out of its
    // longest word when that word is long enough (a path: its start stays
    // and, with more of its end, the file), else out of the line's middle.
    // The line's start, the reason, stays either way.
    std::string cut(std::size_t keep) const {
        if (length() <= keep) return std::string(line_);
        const std::size_t drop = length() - keep;
        const std::size_t from =
            word_length_ >= drop + 2 * kWordEnds ? word_ + (word_length_ - drop) / 3 : (keep + 1) / 2;
        const std::size_t to = from + drop;
        return fmt::format("{}…{}", line_.substr(0, starts_[from]),
                           to < length() ? line_.substr(starts_[to]) : std::string_view{});
    }

private:
    std::string_view line_;
    std::vector<std::size_t> starts_;  // of each character
    std::size_t word_ = 0, word_length_ = 0;
};

std::vector<CutLine> lines_of(std::string_view text) {
    std::vector<CutLine> out;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        out.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

std::string cut_each(const std::vector<CutLine>& lines, std::size_t keep) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i].cut(keep);
    }
    return out;
}

PageNotice fit(std::uint8_t page, std::string_view text) {
    const bool settings = page == page::kSettings;
    const double x = settings ? 245 : kListArea.x, width = settings ? 642 : kListArea.width;
    const double text_width = width - kPageNoticeTextInset - kPageNoticePad;
    const double room = kPageNoticeMaxHeight - 2 * kPageNoticePad;
    PageNotice n{{}, kPageNoticeFont, utf8::lossy(text)};
    const auto height = [&](std::string_view t, double size) {
        return draw::wrapped_size(t, regular(size), text_width).height;
    };
    const auto placed = [&](double size, double text_height) {
        n.font = regular(size);
        const double h = std::min(text_height, room) + 2 * kPageNoticePad;
        n.box = {x, settings ? kSettingsNoticeTop : kListNoticeBottom - h, width, h};
        return n;
    };

    // Whole: in 13, else in the largest half size down to the smallest that
    // holds it. A text longer than the smallest lines could show is not laid
    // out whole at all.
    const double top = kPageNoticeFont.size, bottom = kSmallestTextSize;
    const int most_lines = static_cast<int>(std::ceil(room / bottom));
    if (draw::shown_part(n.text, regular(bottom), text_width, most_lines) == n.text) {
        if (const double h = height(n.text, top); h <= room) return placed(top, h);
        if (height(n.text, bottom) <= room) {
            int fits = 0, over = static_cast<int>((top - bottom) * 2);  // half sizes above the smallest
            while (over - fits > 1) {
                const int mid = (fits + over) / 2;
                if (height(n.text, bottom + mid / 2.0) <= room)
                    fits = mid;
                else
                    over = mid;
            }
            const double size = bottom + fits / 2.0;
            return placed(size, height(n.text, size));
        }
    }

    // Cut, it is read in 13: the most of each line that fits, and 8
    // characters of each at the least.
    const std::vector<CutLine> lines = lines_of(n.text);
    std::size_t longest = 0;
    for (const CutLine& l : lines) longest = std::max(longest, l.length());
    const double line_height = draw::text_size("A", kPageNoticeFont).height;
    const double most_kept = std::floor(room / line_height) * std::ceil(text_width / top * kMostCharactersPerEm);
    std::size_t fits = 8, over = std::min<std::size_t>(longest, static_cast<std::size_t>(most_kept)) + 1;
    while (over > fits + 1) {
        const std::size_t keep = fits + (over - fits) / 2;
        if (height(cut_each(lines, keep), top) <= room)
            fits = keep;
        else
            over = keep;
    }
    std::string cut = cut_each(lines, fits);  // from views into n.text
    n.text = std::move(cut);
    return placed(top, height(n.text, top));
}

}  // namespace

PageNotice page_notice(std::uint8_t page, std::string_view text) {
    // The painter and the hit test ask for the same notice again and again,
    // and fitting a long one lays it out some ten times.
    thread_local std::optional<std::tuple<std::uint8_t, std::string, PageNotice>> last;
    if (!last || std::get<0>(*last) != page || std::get<1>(*last) != text)
        last.emplace(page, std::string(text), fit(page, text));
    return std::get<2>(*last);
}

}  // namespace home::layout
