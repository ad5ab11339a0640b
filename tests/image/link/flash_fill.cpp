// Constants reaching the settings sector at 0x7C000.
extern const char table[0x7C000];
const char table[0x7C000] = {1};

int main(int argc, char**) {
    volatile char c = table[argc];
    (void)c;
    for (;;) {}
}
