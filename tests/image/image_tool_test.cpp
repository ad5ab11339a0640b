// The checksum fill on synthetic images: flat binaries and minimal ELF files.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "tools/image/image.h"

namespace {

using namespace vane::image;

// Adds the words of the first vector_bytes only, so the two extra words at the end of
// vector_sets[0] don't count. The uint32_t sum wraps modulo 2^32, which is what lets a correct
// fill bring it to exactly 0.
uint32_t vector_sum(std::span<const uint8_t> image) {
    uint32_t sum = 0;
    for (std::size_t offset = 0; offset < vector_bytes; offset += 4) {
        sum += read_word(image, offset);
    }
    return sum;
}

// Word i lands at byte i * 4, so the placeholder has to be the sixth word of a list to sit at 0x14
// (5 * 4 = 20).
std::vector<uint8_t> flat_image(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> image(words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        write_word(image, i * 4, words[i]);
    }
    return image;
}

// Vectors as the reset code lays them out, and sets of words whose sum wraps.
const std::vector<std::vector<uint32_t>> vector_sets = {
    {0xEA000012, 0xE59FF014, 0xE59FF014, 0xE59FF014, 0xE59FF014, placeholder, 0xE51FFFF0,
     0xE59FF010, 0x00000038, 0x0000003C},
    {0, 0, 0, 0, 0, placeholder, 0, 0},
    {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, placeholder, 0xFFFFFFFF,
     0xFFFFFFFF},
    {1, 0, 0, 0, 0, placeholder, 0, 0},
};

TEST(Image_tool, filled_vectors_sum_to_zero_and_only_word_14_changes) {
    for (const auto& words : vector_sets) {
        std::vector<uint8_t> image = flat_image(words);
        std::vector<uint8_t> before = image;
        fill_checksum(image);
        EXPECT_EQ(vector_sum(image), 0u);
        // Shows that the fill really wrote something. The sets need different words: all zeros
        // needs 0, seven times 0xFFFFFFFF (that is, -7) needs 7, and a lone 1 needs 0xFFFFFFFF.
        EXPECT_NE(read_word(image, checksum_offset), placeholder);
        for (std::size_t i = 0; i < image.size(); ++i) {
            if (i < checksum_offset || i >= checksum_offset + 4) {
                EXPECT_EQ(image[i], before[i]) << "byte " << i;
            }
        }
    }
}

TEST(Image_tool, known_word) {
    // 1 + 2 + ... with 0x14 left out: 1+2+3+4+5+7+8 = 30, so the fill is -30.
    std::vector<uint8_t> image = flat_image({1, 2, 3, 4, 5, placeholder, 7, 8});
    fill_checksum(image);
    EXPECT_EQ(read_word(image, checksum_offset), 0u - 30u);
    EXPECT_EQ(read_word(image, checksum_offset), 0xFFFFFFE2u);
    // Little-endian in the file.
    EXPECT_EQ(image[0x14], 0xE2);
    EXPECT_EQ(image[0x17], 0xFF);
}

TEST(Image_tool, filling_twice_keeps_the_word) {
    std::vector<uint8_t> image = flat_image(vector_sets[0]);
    fill_checksum(image);
    std::vector<uint8_t> once = image;
    // The second call finds the finished checksum instead of the placeholder and must accept it,
    // because the vectors already sum to zero.
    fill_checksum(image);
    EXPECT_EQ(image, once);
}

TEST(Image_tool, refuses_short_images) {
    // 24 bytes already hold the whole word at 0x14 and 31 is one byte short of eight words, so the
    // limit is the full vector table, not the checksum word.
    for (std::size_t size : {0u, 4u, 24u, 31u}) {
        std::vector<uint8_t> image(size);
        EXPECT_THROW(fill_checksum(image), std::runtime_error) << size << " bytes";
    }
    std::vector<uint8_t> exact = flat_image({1, 2, 3, 4, 5, placeholder, 7, 8});
    EXPECT_NO_THROW(fill_checksum(exact));
}

TEST(Image_tool, refuses_to_overwrite_something_else_at_14) {
    std::vector<uint8_t> image = flat_image({1, 2, 3, 4, 5, 0xE3A00000, 7, 8});
    std::vector<uint8_t> before = image;
    EXPECT_THROW(fill_checksum(image), std::runtime_error);
    // The refusal has to come before any write, so a caller that catches the exception still has
    // its image intact.
    EXPECT_EQ(image, before);
}

// A minimal ELF32 ARM executable: header, program headers, then the segments'
// bytes one after the other.
struct Segment {
    uint32_t type;
    uint32_t paddr;
    std::vector<uint8_t> bytes;
};

// Machine 40 is ARM. Fields not written here stay zero, among them each segment's memory size. The
// segment count is stored in one byte, so it must stay below 256.
std::vector<uint8_t> elf_file(const std::vector<Segment>& segments, uint16_t machine = 40) {
    constexpr std::size_t header = 52, phentsize = 32;
    std::vector<uint8_t> elf(header + phentsize * segments.size());
    // The literal is split after \x7F because E and F are hex digits and would be read as part of
    // the escape. The three 1 bytes mean 32-bit, little-endian and ELF version 1.
    std::memcpy(elf.data(),
                "\x7F"
                "ELF\x01\x01\x01",
                7);
    elf[18] = static_cast<uint8_t>(machine);
    elf[19] = static_cast<uint8_t>(machine >> 8);
    write_word(elf, 28, header);
    elf[42] = phentsize;
    elf[44] = static_cast<uint8_t>(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::size_t ph = header + i * phentsize;
        write_word(elf, ph, segments[i].type);
        // The file offset is the current end of the file, so it must be taken before this
        // segment's bytes are appended. With two segments the first offset is 52 + 2 * 32 = 116.
        write_word(elf, ph + 4, static_cast<uint32_t>(elf.size()));
        // Virtual and physical address get the same value.
        write_word(elf, ph + 8, segments[i].paddr);
        write_word(elf, ph + 12, segments[i].paddr);
        write_word(elf, ph + 16, static_cast<uint32_t>(segments[i].bytes.size()));
        elf.insert(elf.end(), segments[i].bytes.begin(), segments[i].bytes.end());
    }
    return elf;
}

TEST(Image_tool, patches_the_elf_segment_that_loads_at_zero) {
    std::vector<uint8_t> text = flat_image(vector_sets[0]);
    // Placeholders at words 0 and 1 are decoys: a search for the value instead of the load address
    // would hit this segment first.
    std::vector<uint8_t> data = flat_image({placeholder, placeholder, 1, 2, 3, 4, 5, 6});
    // A segment at another address comes first, so the search has to skip it.
    std::vector<uint8_t> elf = elf_file({{1, 0x40000000, data}, {1, 0, text}});
    std::vector<uint8_t> before = elf;

    // The span points into elf, so filling it patches the file in place; elf must not be resized
    // while it is in use.
    std::span<uint8_t> at_zero = elf_image_at_zero(elf);
    ASSERT_EQ(at_zero.size(), text.size());
    fill_checksum(at_zero);

    // The text segment was added last, so it ends where the file ends.
    std::size_t text_offset = elf.size() - text.size();
    EXPECT_EQ(vector_sum(std::span<const uint8_t>(elf).subspan(text_offset)), 0u);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < elf.size(); ++i) {
        changed += elf[i] != before[i];
    }
    EXPECT_GE(changed, 1u);
    // Counts bytes, not words: a checksum byte may happen to equal the placeholder byte it
    // replaces.
    EXPECT_LE(changed, 4u);
    for (std::size_t i = 0; i < text_offset; ++i) {
        ASSERT_EQ(elf[i], before[i]) << "byte " << i << " outside the vectors changed";
    }
}

TEST(Image_tool, rejects_elf_files_it_cannot_patch) {
    std::vector<uint8_t> text = flat_image(vector_sets[0]);
    std::vector<uint8_t> not_elf = text;
    EXPECT_FALSE(is_elf(not_elf));
    EXPECT_THROW(elf_image_at_zero(not_elf), std::runtime_error);

    // Machine 3 is 32-bit x86; the segment itself would be acceptable.
    std::vector<uint8_t> x86 = elf_file({{1, 0, text}}, 3);
    EXPECT_THROW(elf_image_at_zero(x86), std::runtime_error);

    // The first segment is loadable but not at zero; the second is at zero but has type 4, a note,
    // which is not loaded.
    std::vector<uint8_t> nothing_at_zero = elf_file({{1, 0x1000, text}, {4, 0, text}});
    EXPECT_THROW(elf_image_at_zero(nothing_at_zero), std::runtime_error);

    std::vector<uint8_t> truncated = elf_file({{1, 0, text}});
    // The segment's bytes run to the end of the file, so dropping one leaves its header claiming a
    // byte more than there is.
    truncated.resize(truncated.size() - 1);
    EXPECT_THROW(elf_image_at_zero(truncated), std::runtime_error);

    // Vectors cut short inside the ELF: found, but too short to fill.
    std::vector<uint8_t> short_text(text.begin(), text.begin() + 20);
    // 20 bytes end exactly where the checksum word at 0x14 would begin.
    std::vector<uint8_t> short_elf = elf_file({{1, 0, short_text}});
    EXPECT_THROW(fill_checksum(elf_image_at_zero(short_elf)), std::runtime_error);
}

} // namespace
