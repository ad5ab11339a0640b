// The boot ROM's serial boot loader (in-system programming over UART0), as
// the chip family's user manual describes it.
//
// At reset the boot ROM stays in the loader when P0.14 is low or when the
// eight vector words of flash do not sum to 0; otherwise it runs the code in
// flash. In the loader, the host sends "?", the loader answers
// "Synchronized", the host repeats it and gets "OK", then sends the crystal
// frequency in kHz and gets "OK" again. From then on every line is a command:
// a letter and decimal parameters; every answer is a return code on its own
// line, followed by the command's values. Echo is on until "A 0". Copy, Go and
// Erase answer CMD_LOCKED until "U 23130". Write to RAM and Read Memory carry
// uuencoded lines, 45 bytes at most each, in blocks of up to 20 lines, each
// block followed by the decimal sum of its bytes; the receiver answers "OK",
// or "RESEND" to have the block sent again. ESC abandons the command or
// transfer in progress.
//
// Prepare, Copy and Erase go through the chip's IAP routine, so the sector
// map, the alignment and count rules, the prepare-before-each-write rule and
// the codes are the same as for the firmware's own calls, and each shows in
// the trace as an IAP call. Blank check, Compare and Read Memory read flash as
// the boot loader sees it: its first 64 bytes are the boot block's vectors,
// mapped over the user's while the loader runs (so, as the manual warns,
// sector 0 never reads as blank).
//
// Left out: the autobaud measurement (the line's far end is fixed at 115,200
// baud, so that is what it always finds), XON/XOFF flow control (the handler
// keeps up with any line rate here), code read protection, and the time the
// boot ROM's own code takes between bytes.
//
// Our choices where the manual is silent: a line ends at LF and CRs are
// dropped; a line longer than max_line is cut there and answered as what is
// left of it; parameters are checked before the lock; Write to RAM refuses
// the RAM the loader itself uses (0x40000120-0x400001FF and the stack of 256
// bytes below the top 32 bytes) with ADDR_NOT_MAPPED; a crystal frequency that
// is not a decimal number, like a failed "Synchronized", sends the loader back
// to wait for "?"; Go answers only once its reply has left the transmitter;
// the boot block's vectors are our stand-in words; Blank check gives the
// address of the first word that is not blank; during Read Memory, a line
// other than "OK" or "RESEND" is ignored.
#include "sim/isp.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/vectors.h"
#include "sim/flash_map.h"

namespace sim {
namespace {

using namespace iap_status;
using namespace isp_status;

constexpr uint8_t esc = 0x1B;
constexpr size_t uu_line_bytes = 45;
constexpr unsigned block_lines = 20;
constexpr uint32_t boot_version_major = 2, boot_version_minor = 12;
constexpr uint32_t baud_rates[] = {9600, 19200, 38400, 57600, 115200, 230400};

// What the boot loader uses of RAM for itself.
constexpr uint32_t loader_work = ram_base + 0x120, loader_work_end = ram_base + 0x200;
constexpr uint32_t loader_stack = ram_base + ram_size - 32 - 256;

// The boot block's vectors as the loader maps them at address 0: eight
// "ldr pc, [pc, #24]" and the addresses they load, in the boot block.
constexpr uint32_t remapped_size = 64;
constexpr uint32_t remapped_word(uint32_t index) {
    return index < 8 ? 0xE59FF018 : 0x7FFFE000 + 4 * index;
}

// UART0 and the pin connect block.
constexpr uint32_t u0rbr = 0xE000C000, u0dlm = 0xE000C004, u0fcr = 0xE000C008, u0lcr = 0xE000C00C,
                   u0lsr = 0xE000C014, pinsel0 = 0xE002C000;
constexpr uint8_t lsr_rdr = 1u << 0, lsr_thre = 1u << 5, lsr_temt = 1u << 6;
constexpr uint8_t lcr_8n1 = 0x03, lcr_two_stop_bits = 0x04, lcr_dlab = 0x80;
constexpr uint8_t fcr_enable_and_reset = 0x07;
constexpr uint32_t pinsel0_uart0 = 0x5, pinsel0_uart0_mask = 0xF; // P0.0 TXD0, P0.1 RXD0
constexpr size_t fifo_depth = 16;
constexpr uint32_t host_baud = 115200;

std::optional<uint32_t> number(std::string_view text) {
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

char uu_char(uint32_t six_bits) {
    return six_bits == 0 ? '`' : static_cast<char>(0x20 + six_bits);
}

std::string uu_encode(std::span<const uint8_t> bytes) {
    std::string text(1, static_cast<char>(0x20 + bytes.size()));
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k) {
            group = group << 8 | (i + k < bytes.size() ? bytes[i + k] : 0);
        }
        for (int shift = 18; shift >= 0; shift -= 6) {
            text += uu_char(group >> shift & 0x3F);
        }
    }
    return text;
}

// False for a line that is not a whole uuencoded line.
bool uu_decode(std::string_view text, std::vector<uint8_t>& out) {
    auto value = [](char c) {
        return static_cast<uint32_t>(static_cast<uint8_t>(c) - 0x20) & 0x3F;
    };
    auto valid = [](char c) { return c >= 0x20 && c <= 0x60; };
    if (text.empty() || !valid(text[0])) {
        return false;
    }
    size_t count = value(text[0]);
    if (count > uu_line_bytes || text.size() < 1 + (count + 2) / 3 * 4) {
        return false;
    }
    for (size_t i = 0; i < count; i += 3) {
        std::string_view group = text.substr(1 + i / 3 * 4, 4);
        if (!std::all_of(group.begin(), group.end(), valid)) {
            return false;
        }
        uint32_t bits = 0;
        for (char c : group) {
            bits = bits << 6 | value(c);
        }
        for (size_t k = 0; k < 3 && i + k < count; ++k) {
            out.push_back(static_cast<uint8_t>(bits >> (16 - 8 * k)));
        }
    }
    return true;
}

uint32_t sum_of(std::span<const uint8_t> bytes) {
    uint32_t sum = 0;
    for (uint8_t b : bytes) {
        sum += b;
    }
    return sum;
}

} // namespace

Boot boot_choice(Chip& chip) {
    if (!chip.level(boot_pin.port, boot_pin.pin)) {
        return Boot::boot_pin;
    }
    if (vane::vector_sum(chip.flash()) != 0) {
        return Boot::bad_checksum;
    }
    return Boot::user_code;
}

// One row per command: its letter, its parameters ('n' a decimal number,
// 'm' the Go mode, T or A), whether it waits for Unlock, and its handler.
struct Isp_handler::Command {
    char letter;
    std::string_view params;
    bool locked;
    uint32_t (Isp_handler::*run)(const Args&);
};

const Isp_handler::Command Isp_handler::commands[] = {
    {'U', "n", false, &Isp_handler::unlock},       {'B', "nn", false, &Isp_handler::set_baud_rate},
    {'A', "n", false, &Isp_handler::echo},         {'W', "nn", false, &Isp_handler::write_to_ram},
    {'R', "nn", false, &Isp_handler::read_memory}, {'P', "nn", false, &Isp_handler::prepare},
    {'C', "nnn", true, &Isp_handler::copy},        {'G', "nm", true, &Isp_handler::go},
    {'E', "nn", true, &Isp_handler::erase},        {'I', "nn", false, &Isp_handler::blank_check},
    {'J', "", false, &Isp_handler::part_id},       {'K', "", false, &Isp_handler::boot_version},
    {'M', "nnn", false, &Isp_handler::compare},
};

Isp_handler::Isp_handler(Chip& chip, std::span<uint8_t> ram) : chip_(chip), ram_(ram) {
    if (ram.size() != ram_size) {
        throw std::invalid_argument("Isp_handler: RAM must be " + std::to_string(ram_size) +
                                    " bytes");
    }
}

void Isp_handler::reset() {
    state_ = State::sync;
    line_.clear();
    cut_ = false;
    echo_ = true;
    locked_ = true;
    crystal_khz_ = 0;
    output_.clear();
    rate_.reset();
    go_.reset();
    extra_.clear();
    address_ = 0;
    remaining_ = 0;
    block_.clear();
    block_lines_ = 0;
    block_bad_ = false;
}

std::string Isp_handler::take_output() {
    return std::exchange(output_, {});
}

std::optional<Isp_handler::Rate> Isp_handler::take_rate() {
    return std::exchange(rate_, std::nullopt);
}

void Isp_handler::reply(std::string_view text) {
    output_ += text;
    output_ += "\r\n";
}

void Isp_handler::receive(uint8_t byte) {
    if (state_ == State::gone) {
        return;
    }
    if (state_ == State::sync) {
        if (byte == '?') {
            reply("Synchronized");
            state_ = State::sync_reply;
        }
        return;
    }
    if (echo_) {
        output_ += static_cast<char>(byte);
    }
    if (byte == esc && state_ >= State::command) {
        line_.clear();
        cut_ = false;
        state_ = State::command;
        return;
    }
    if (byte == '\r') {
        return;
    }
    if (byte != '\n') {
        if (line_.size() < max_line) {
            line_ += static_cast<char>(byte);
        } else {
            cut_ = true;
        }
        return;
    }
    std::string text = std::exchange(line_, {});
    line(text, std::exchange(cut_, false));
}

void Isp_handler::line(std::string_view text, bool cut) {
    switch (state_) {
    case State::sync_reply:
        state_ = text == "Synchronized" ? State::crystal : State::sync;
        if (state_ == State::crystal) {
            reply("OK");
        }
        return;
    case State::crystal:
        if (auto khz = number(text)) {
            crystal_khz_ = *khz;
            reply("OK");
            state_ = State::command;
        } else {
            state_ = State::sync;
        }
        return;
    case State::command:
        if (!text.empty()) {
            command(text);
        }
        return;
    case State::write_data:
        if (!text.empty()) {
            data_line(cut ? std::string_view{} : text);
        }
        return;
    case State::read_data:
        read_reply(text);
        return;
    case State::sync:
    case State::gone:
        return;
    }
}

void Isp_handler::command(std::string_view text) {
    std::vector<std::string_view> words;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) {
            words.push_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    if (words.empty()) {
        return;
    }
    const Command* found = nullptr;
    for (const Command& c : commands) {
        if (words[0].size() == 1 && words[0][0] == c.letter) {
            found = &c;
        }
    }
    if (found == nullptr) {
        reply(invalid_command);
        return;
    }
    Args args;
    bool well_formed = words.size() == found->params.size() + 1;
    for (size_t i = 0; well_formed && i < found->params.size(); ++i) {
        std::string_view word = words[i + 1];
        if (found->params[i] == 'm') {
            well_formed = word == "T" || word == "A";
            args.mode = word[0];
        } else if (auto value = number(word)) {
            args.n[i] = *value;
        } else {
            well_formed = false;
        }
    }
    uint32_t code = param_error;
    if (well_formed) {
        code = found->locked && locked_ ? cmd_locked : (this->*found->run)(args);
    }
    reply(code);
    for (const std::string& extra : extra_) {
        reply(extra);
    }
    extra_.clear();
    if (state_ == State::read_data) {
        send_block();
    }
}

uint32_t Isp_handler::unlock(const Args& a) {
    if (a.n[0] != isp_unlock_code) {
        return invalid_code;
    }
    locked_ = false;
    return cmd_success;
}

uint32_t Isp_handler::set_baud_rate(const Args& a) {
    if (std::find(std::begin(baud_rates), std::end(baud_rates), a.n[0]) == std::end(baud_rates)) {
        return invalid_baud_rate;
    }
    if (a.n[1] != 1 && a.n[1] != 2) {
        return invalid_stop_bit;
    }
    rate_ = Rate{a.n[0], a.n[1]};
    return cmd_success;
}

uint32_t Isp_handler::echo(const Args& a) {
    if (a.n[0] > 1) {
        return param_error;
    }
    echo_ = a.n[0] == 1;
    return cmd_success;
}

uint32_t Isp_handler::write_to_ram(const Args& a) {
    uint32_t address = a.n[0], count = a.n[1];
    uint32_t end = address + count; // no wrap once in_ram holds
    bool free = in_ram(address, count) && !(address < loader_work_end && end > loader_work) &&
                end <= loader_stack;
    return start_transfer(address, count, free, State::write_data);
}

uint32_t Isp_handler::read_memory(const Args& a) {
    return start_transfer(a.n[0], a.n[1], readable(a.n[0], a.n[1]), State::read_data);
}

// The checks of the word-wise commands, in the order the manual lists their codes.
uint32_t Isp_handler::check_words(uint32_t address, uint32_t count, bool mapped) const {
    if (address % 4 != 0) {
        return addr_error;
    }
    if (count % 4 != 0) {
        return count_error;
    }
    return mapped ? cmd_success : addr_not_mapped;
}

uint32_t Isp_handler::start_transfer(uint32_t address, uint32_t count, bool mapped, State state) {
    uint32_t code = check_words(address, count, mapped);
    if (code == cmd_success && count != 0) {
        address_ = address;
        remaining_ = count;
        block_.clear();
        block_lines_ = 0;
        block_bad_ = false;
        state_ = state;
    }
    return code;
}

uint32_t Isp_handler::prepare(const Args& a) {
    return iap(50, a.n[0], a.n[1]);
}

uint32_t Isp_handler::copy(const Args& a) {
    return iap(51, a.n[0], a.n[1], a.n[2]);
}

uint32_t Isp_handler::erase(const Args& a) {
    return iap(52, a.n[0], a.n[1]);
}

uint32_t Isp_handler::go(const Args& a) {
    bool thumb = a.mode == 'T';
    if (a.n[0] % (thumb ? 2 : 4) != 0) {
        return addr_error;
    }
    if (a.n[0] >= boot_block && !in_ram(a.n[0], 4)) {
        return addr_not_mapped;
    }
    go_ = Go{a.n[0], thumb};
    state_ = State::gone;
    return cmd_success;
}

uint32_t Isp_handler::blank_check(const Args& a) {
    uint32_t first = a.n[0], last = a.n[1];
    if (first > last || last >= flash_sector_count) {
        return invalid_sector;
    }
    for (uint32_t at = sector_start(first); at < sector_start(last + 1); at += 4) {
        uint32_t word = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            word |= static_cast<uint32_t>(byte_at(at + k)) << (8 * k);
        }
        if (word != 0xFFFFFFFF) {
            extra_ = {std::to_string(at), std::to_string(word)};
            return sector_not_blank;
        }
    }
    return cmd_success;
}

uint32_t Isp_handler::part_id(const Args&) {
    extra_ = {std::to_string(isp_part_id)};
    return cmd_success;
}

uint32_t Isp_handler::boot_version(const Args&) {
    extra_ = {std::to_string(boot_version_major), std::to_string(boot_version_minor)};
    return cmd_success;
}

uint32_t Isp_handler::compare(const Args& a) {
    uint32_t first = a.n[0], second = a.n[1], count = a.n[2];
    for (uint32_t address : {first, second}) {
        if (uint32_t code = check_words(address, count, readable(address, count));
            code != cmd_success) {
            return code;
        }
    }
    for (uint32_t offset = 0; offset < count; ++offset) {
        if (byte_at(first + offset) != byte_at(second + offset)) {
            extra_ = {std::to_string(offset & ~3u)};
            return compare_error;
        }
    }
    return cmd_success;
}

// A line of a Write to RAM transfer: data, or the checksum that ends a block.
void Isp_handler::data_line(std::string_view text) {
    bool block_full = block_lines_ == block_lines || block_.size() == remaining_;
    if (!block_full) {
        std::vector<uint8_t> bytes;
        bool data = uu_decode(text, bytes);
        if (data || !number(text)) {
            // Bytes beyond the count asked for are dropped; a line that is
            // neither data nor a checksum spoils the block.
            size_t room = remaining_ - block_.size();
            block_.insert(block_.end(), bytes.begin(),
                          bytes.begin() +
                              static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
            block_bad_ = block_bad_ || !data;
            ++block_lines_;
            return;
        }
        // A checksum before the block is whole: a line was lost or cut short.
        block_bad_ = true;
    }
    std::optional<uint32_t> sum = number(text);
    if (!block_bad_ && sum && *sum == sum_of(block_)) {
        std::copy(block_.begin(), block_.end(), ram_.begin() + (address_ - ram_base));
        address_ += static_cast<uint32_t>(block_.size());
        remaining_ -= static_cast<uint32_t>(block_.size());
        reply("OK");
        if (remaining_ == 0) {
            state_ = State::command;
        }
    } else {
        reply("RESEND");
    }
    block_.clear();
    block_lines_ = 0;
    block_bad_ = false;
}

// The next block of a Read Memory transfer, from address_.
void Isp_handler::send_block() {
    block_.clear();
    uint32_t size = std::min<uint32_t>(remaining_, uu_line_bytes * block_lines);
    for (uint32_t i = 0; i < size; ++i) {
        block_.push_back(byte_at(address_ + i));
    }
    for (size_t at = 0; at < block_.size(); at += uu_line_bytes) {
        size_t n = std::min(uu_line_bytes, block_.size() - at);
        reply(uu_encode(std::span<const uint8_t>(block_).subspan(at, n)));
    }
    reply(sum_of(block_));
}

void Isp_handler::read_reply(std::string_view text) {
    if (text == "RESEND") {
        send_block();
    } else if (text == "OK") {
        address_ += static_cast<uint32_t>(block_.size());
        remaining_ -= static_cast<uint32_t>(block_.size());
        if (remaining_ == 0) {
            state_ = State::command;
        } else {
            send_block();
        }
    }
}

uint32_t Isp_handler::iap(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
    std::array<uint32_t, 5> command{code, p1, p2, p3, crystal_khz_};
    if (code != 51) {
        command = {code, p1, p2, crystal_khz_, 0}; // prepare and erase take no count
    }
    auto read = [this](uint32_t address, uint8_t* out, uint32_t length) {
        if (!in_ram(address, length)) {
            return false;
        }
        std::copy_n(ram_.begin() + (address - ram_base), length, out);
        return true;
    };
    return chip_.iap(command, read)[0];
}

bool Isp_handler::in_ram(uint32_t address, uint32_t count) const {
    return address >= ram_base && count <= ram_size && address - ram_base <= ram_size - count;
}

bool Isp_handler::readable(uint32_t address, uint32_t count) const {
    return (address < flash_size && count <= flash_size - address) || in_ram(address, count);
}

uint8_t Isp_handler::byte_at(uint32_t address) const {
    if (address < remapped_size) {
        return static_cast<uint8_t>(remapped_word(address / 4) >> (8 * (address % 4)));
    }
    if (address < flash_size) {
        return chip_.flash()[address];
    }
    return ram_[address - ram_base];
}

Boot_loader::Boot_loader(Chip& chip, std::span<uint8_t> ram) : chip_(chip), handler_(chip, ram) {}

void Boot_loader::enter() {
    handler_.reset();
    output_.clear();
    rate_.reset();
    chip_.write(pinsel0, 4, (chip_.read(pinsel0, 4) & ~pinsel0_uart0_mask) | pinsel0_uart0);
    set_rate({host_baud, 1});
    chip_.write(u0fcr, 1, fcr_enable_and_reset);
}

void Boot_loader::set_rate(const Isp_handler::Rate& rate) {
    uint32_t divisor = static_cast<uint32_t>(pclk_hz / 16 / rate.baud);
    uint8_t frame = lcr_8n1 | (rate.stop_bits == 2 ? lcr_two_stop_bits : 0);
    chip_.write(u0lcr, 1, lcr_dlab | frame);
    chip_.write(u0rbr, 1, divisor & 0xFF);
    chip_.write(u0dlm, 1, divisor >> 8);
    chip_.write(u0lcr, 1, frame);
}

uint8_t Boot_loader::lsr() {
    return static_cast<uint8_t>(chip_.read(u0lsr, 1));
}

void Boot_loader::serve() {
    while (lsr() & lsr_rdr) {
        handler_.receive(static_cast<uint8_t>(chip_.read(u0rbr, 1)));
    }
    output_ += handler_.take_output();
    if (auto rate = handler_.take_rate()) {
        rate_ = rate;
    }
    if (!output_.empty() && (lsr() & lsr_thre)) {
        size_t n = std::min(fifo_depth, output_.size());
        for (size_t i = 0; i < n; ++i) {
            chip_.write(u0rbr, 1, static_cast<uint8_t>(output_[i]));
        }
        output_.erase(0, n);
    }
}

Boot_loader::Stop Boot_loader::run_until(uint64_t until) {
    for (;;) {
        serve();
        bool sent = output_.empty() && (lsr() & lsr_temt);
        if (sent && rate_) {
            set_rate(*std::exchange(rate_, std::nullopt));
        }
        if (sent && handler_.go()) {
            return Stop::go;
        }
        uint64_t next = chip_.next_event();
        if (next == never) {
            return Stop::idle;
        }
        if (next > until) {
            chip_.advance_to(until);
            return Stop::time;
        }
        chip_.advance_to(next);
    }
}

} // namespace sim
