// FILL_BYTES of zeroed data: the stack region starts 0x300 bytes into RAM.
volatile char fill[FILL_BYTES];

int main() {
    fill[0] = 1;
    for (;;) {}
}
