// The terminal view of `make run`: this terminal shows what both of the
// board's serial ports send, each stretch tagged with its port, and the keys
// typed here go to one of them.
//
// Bytes the board sends are shown as they are when printable; CR, LF and TAB
// act as on a terminal, so menus and ASCII frames read naturally; anything
// else appears as <hex>, so that binary frames can be read too. A binary frame
// starts on a new line where it can be told apart ("Z" then "A" after bytes
// shown as hex).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "emu/endpoints.h"

namespace emu {

class Console {
  public:
    static constexpr char escape_key = 0x1d;    // Ctrl-]
    static constexpr char interrupt_key = 0x03; // Ctrl-C

    // Takes the terminal on standard input (raw) when it is one.
    Console(int keys_uart, bool colour);

    int keys_uart() const { return keys_uart_; }
    // Shows bytes the board sent on `uart`.
    void show(int uart, std::string_view bytes);
    // Reads what was typed and returns the bytes for the board.
    std::string read_keys();
    bool quit_requested() const { return quit_; }
    bool input_open() const { return input_open_; }
    // Prints a line of our own, apart from the board's output.
    void note(std::string_view text);

    // The two halves of the above without the terminal, for the tests.
    std::string render(int uart, std::string_view bytes);
    std::string filter_keys(std::string_view keys);

  private:
    void put(std::string_view text);

    int keys_uart_;
    bool colour_;
    std::unique_ptr<Raw_terminal> raw_;
    bool input_open_ = true;
    bool quit_ = false;
    bool escape_pending_ = false;
    bool interrupt_pending_ = false;
    int last_uart_ = -1;
    int column_ = 0;
    char previous_ = 0;
    bool line_has_hex_ = false;
};

} // namespace emu
