// Which skipped bytes are the board's own text (text_counts.h).
#include "lib/text_counts.h"

#include <vector>

#include "lib/menu.h"

namespace vane::detail {

namespace {

// How the board's own texts end: a screen of its menu, the rate editor, or
// one of its messages on a line of its own.
bool board_text(std::string_view text) {
    if (screen_at_end(text) != Screen::unknown) {
        return true;
    }
    std::vector<std::string_view> lines = screen_lines(text);
    if (lines.size() < 2 || !lines.back().empty()) {
        return false;
    }
    std::string_view last = lines[lines.size() - 2];
    return last == text::exiting || last == text::overrun || last == text::port_notice;
}

constexpr std::size_t text_kept = 1024; // more than any screen's last lines need

} // namespace

void Text_counts::frames() {
    text_.clear();
    // Skipped bytes after this read's last frame are a stretch of their own.
    excused_ = false;
    excused_bytes_ = 0;
}

void Text_counts::text(const Decoder& decoder, std::string_view bytes) {
    text_.append(bytes);
    if (text_.size() > text_kept) {
        text_.erase(0, text_.size() - text_kept);
    }
    uint64_t skipped = decoder.skipped_since_frame();
    if (skipped == 0 || !board_text(text_)) {
        return;
    }
    if (!excused_) {
        ++off_.resyncs;
        excused_ = true;
    }
    off_.bytes_skipped += skipped - excused_bytes_;
    excused_bytes_ = skipped;
}

Decoder_counts Text_counts::counts(const Decoder& decoder) const {
    Decoder_counts c = decoder.counts();
    c.resyncs -= off_.resyncs;
    c.bytes_skipped -= off_.bytes_skipped;
    return c;
}

} // namespace vane::detail
