// The formatter: a single pass over the format, digits built right to left in
// a small buffer, and every character through one routine that puts a CR
// before each LF.
#include "rprintf.h"

#include <cstdarg>
#include <cstdint>

namespace vane {
namespace {

putcharfunc_t putcharfunc;

void myputchar(int c) {
    // No sink yet means nowhere to send; dropping the text beats a jump to 0.
    if (putcharfunc == nullptr) {
        return;
    }
    if (c == '\n') {
        putcharfunc('\r');
    }
    putcharfunc(c);
}

void send(const char* s) {
    while (*s != '\0') {
        myputchar(*s++);
    }
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Each digit uses up one place of the width, so digits and fill together are
// the longer of the two: at most 10 characters, within the 11 before the NUL.
void convert(uint32_t value, unsigned base, unsigned width, char fill) {
    char scratch[12];
    char* p = scratch + sizeof scratch - 1;
    *p = '\0';
    do {
        char digit = static_cast<char>('0' + value % base);
        if (digit > '9') {
            digit += 7;
        }
        *--p = digit;
        value /= base;
        if (width > 0) {
            --width;
        }
    } while (value != 0);
    while (width > 0) {
        *--p = fill;
        --width;
    }
    send(p);
}

} // namespace

void rprintf_devopen(putcharfunc_t put) {
    putcharfunc = put;
}

// A format that ends inside a conversion (after "%", a fill character, a width
// digit or "l") ends the call there: nothing more is sent and no argument is
// taken, and the terminator is never stepped over.
void rprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    for (;;) {
        char c = *format++;
        if (c == '\0') {
            break;
        }
        if (c != '%') {
            myputchar(c);
            continue;
        }
        bool issigned = false;
        unsigned base = 10;
        unsigned width = 0;
        char fill = 0;
        c = *format++;
        if (c == '0' || c == ' ') {
            fill = c;
            c = *format++;
            if (is_digit(c)) {
                width = static_cast<unsigned>(c - '0');
                c = *format++;
            }
        }
        if (c == 'l' || c == 'L') {
            c = *format++; // every argument is 32 bits wide: nothing to do
        }
        if (c == '\0') {
            break;
        }
        switch (lower(c)) {
        case 'c':
            myputchar(va_arg(args, int) & 0xFF);
            continue;
        case 's':
            send(va_arg(args, const char*));
            continue;
        case 'd':
        case 'i':
            issigned = true;
            break;
        case 'u':
            break;
        case 'x':
            base = 16;
            break;
        default:
            myputchar(c);
            continue;
        }
        uint32_t value;
        if (issigned) {
            int v = va_arg(args, int);
            value = static_cast<uint32_t>(v);
            if (v < 0) {
                value = 0u - value; // also right for the most negative int
                myputchar('-');
            }
        } else {
            value = va_arg(args, unsigned);
        }
        convert(value, base, width, fill);
    }
    va_end(args);
}

} // namespace vane
