// A/D converters 0 and 1 (one class, two instances): software-started
// single conversions of one input.
//
// CR: bits 7-0 select the input (one-hot), 15-8 CLKDIV, bit 21 PDN (on),
// bits 26-24 START (001 = start now). DR: bit 31 DONE, bits 15-6 the result.
// A conversion takes 11 converter clocks at PCLK / (CLKDIV + 1); the input's
// analog source is sampled when it starts (clamped to 0..1023; an input with
// no source reads 0). Every CR write clears DONE, and so does reading DR. A
// write that powers the converter down (CR = 0 among them) abandons a
// conversion; other writes without START leave it running, as on the chip.
// Starting with the converter powered down, or with anything but exactly one
// input selected, is misuse. Left out, and refused as not modelled: burst
// mode, lower resolutions (CLKS), starts on an edge, and any other CR bit.
// DR's CHN field names the input converted; its OVERUN bit is for burst mode
// and reads 0.
#include <algorithm>
#include <bit>

#include "sim/devices.h"

namespace sim {
namespace {

enum : uint32_t { cr = 0x00, dr = 0x04 };

constexpr Reg_info adc_registers[] = {
    {cr, 4, "CR"},
    {dr, 4, "DR", Access::read_only},
};

constexpr uint32_t cr_inputs = 0xFFu;
constexpr unsigned cr_clkdiv_shift = 8;
constexpr uint32_t cr_pdn = 1u << 21;
constexpr unsigned cr_start_shift = 24;
constexpr uint32_t cr_modelled =
    cr_inputs | 0xFFu << cr_clkdiv_shift | cr_pdn | 7u << cr_start_shift;
constexpr uint32_t start_now = 1;
constexpr uint32_t dr_done = 1u << 31;
constexpr unsigned dr_result_shift = 6;
constexpr unsigned dr_channel_shift = 24;
constexpr uint64_t clocks_per_conversion = 11;
constexpr uint16_t full_scale = 1023;

} // namespace

std::span<const Reg_info> Adc::registers() const {
    return adc_registers;
}

void Adc::reset() {
    cr_ = 0;
    result_ = 0;
    channel_ = 0;
    sample_ = 0;
    sample_channel_ = 0;
    done_ = false;
    done_at_ = never;
}

uint32_t Adc::read(uint32_t offset, unsigned) {
    if (offset == cr) {
        return cr_;
    }
    uint32_t value = uint32_t{result_} << dr_result_shift | uint32_t{channel_} << dr_channel_shift |
                     (done_ ? dr_done : 0u);
    done_ = false;
    return value;
}

void Adc::write(uint32_t, unsigned, uint32_t value) {
    if (value & ~cr_modelled) {
        refuse("CR bits outside input, CLKDIV, PDN and START (burst, resolution, edge) are not "
               "modelled",
               Fault::Kind::unmodelled);
    }
    uint32_t start_bits = value >> cr_start_shift & 7u;
    if (start_bits != 0 && start_bits != start_now) {
        refuse("START other than 000 or 001 (start on an edge) is not modelled",
               Fault::Kind::unmodelled);
    }
    done_ = false;
    if (start_bits == start_now) {
        start(value);
    } else if (!(value & cr_pdn)) {
        done_at_ = never;
    }
    cr_ = value;
}

void Adc::start(uint32_t control) {
    if (!(control & cr_pdn)) {
        refuse("conversion started with the converter powered down (CR bit 21 clear)");
    }
    int selected = std::popcount(control & cr_inputs);
    if (selected != 1) {
        refuse("conversion started with " + std::to_string(selected) +
               " inputs selected; exactly one is needed");
    }
    const Chip::Analog& source =
        sources_[static_cast<size_t>(std::countr_zero(control & cr_inputs))];
    sample_ = source ? std::min(source(ctx_.now), full_scale) : 0;
    sample_channel_ = static_cast<uint8_t>(std::countr_zero(control & cr_inputs));
    uint64_t clkdiv = control >> cr_clkdiv_shift & 0xFFu;
    done_at_ = ctx_.now + clocks_per_conversion * (clkdiv + 1);
}

void Adc::advance_to(uint64_t cycle) {
    if (done_at_ <= cycle) {
        result_ = sample_;
        channel_ = sample_channel_;
        done_ = true;
        done_at_ = never;
    }
}

} // namespace sim
