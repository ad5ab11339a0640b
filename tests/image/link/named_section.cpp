// A variable in a section of its own, which the link map does not name.
__attribute__((section(".settings_copy"))) volatile int copy;

int main() {
    copy = 1;
    for (;;) {}
}
