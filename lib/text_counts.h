// A run's counts as Board gives them: keys sent may stop the run and open the
// board's menu, whose text is no framing error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/decoder.h"

namespace vane::detail {

// The decoder's counts with the board's own text let off. Between runs the board
// sends text (its menu's screens, the rate editor, its messages) that the
// decoder skips as bytes that are no frame; once the text since the last
// frame reads as one of the board's own, that stretch is no framing error
// and its resync is not counted.
class Text_counts {
  public:
    // After each read that completed frames.
    void frames();
    // After each read that completed none, with its bytes.
    void text(const Decoder& decoder, std::string_view bytes);
    Decoder_counts counts(const Decoder& decoder) const;

  private:
    std::string text_; // the end of the text since the last frame
    bool excused_ = false;
    uint64_t excused_bytes_ = 0; // of the current skipped run
    Decoder_counts off_;         // taken off the decoder's counts
};

} // namespace vane::detail
