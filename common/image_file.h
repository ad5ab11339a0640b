// Board images as the tool chain and flashing tools hand them over (ELF, raw
// binary from address 0, Intel HEX), read into the bytes the flash would
// hold. One loader for everything that takes an image: the emulator boots
// what it reads, and the flashing script sends the board what it reads, so
// an image the emulator refuses never reaches a board either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vane {

// A flash image: the bytes to place from address 0 (gaps erased).
struct Image {
    std::vector<uint8_t> bytes;
    // When the bytes reach the board's settings sector, what put them there
    // ("ELF segment 2 (data at 0x0007C000, 4096 bytes)"); empty otherwise.
    std::string reaches_settings;
};

// Reads an ELF, a raw binary (from address 0) or an Intel HEX file from its
// bytes, told apart by content so a renamed file still loads. On failure
// returns nothing and sets `error` to one line naming the segment, the HEX
// line or the size at fault (not the file: the caller knows it).
std::optional<Image> parse_image(std::vector<uint8_t> bytes, std::string& error);

// The sum of the eight vector words, which the chip's boot loader requires to be 0.
uint32_t vector_sum(const Image& image);

// Why the image must not be programmed as it stands, in one line; empty when
// it may. The boot loader would not start it (its vectors do not sum to 0),
// or it reaches the settings sector and `settings_allowed` is false; `allow`
// says how the caller's user allows that ("pass --overwrite-settings").
std::string refusal(const Image& image, bool settings_allowed, std::string_view allow);

} // namespace vane
